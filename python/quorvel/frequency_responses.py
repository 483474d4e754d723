"""Frequency response by injection, as measured on the bench: a small sine is
added to one source of the netlist, the circuit runs until the response is
periodic, and the ratio of the Fourier coefficients of two signals at the
injected frequency is one point of the response. A linearisation about an
operating point (SPICE's .ac) has nothing to linearise in a machine that
turns in phase quantities or in a switched inverter; the injection has no
such limit. One frequency is one Dask task, on the clients sweep() takes."""
from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path
from typing import Iterable, Sequence

import numpy as np
import pandas as pd

from .netlist import TEXT_NETLIST, Bundle, edit, pack
from .runs import is_netlist_text, run_bundle
from .simulator import SimulationError

# The names this study adds to the netlist: the parameters every run gets
# and the node and source of the injection.
PREFIX = "QFRA_"
_TSTOP, _TSTART, _TMAX = PREFIX + "TSTOP", PREFIX + "TSTART", PREFIX + "TMAX"
_FREQUENCY, _AMPLITUDE, _DELAY = PREFIX + "FREQ", PREFIX + "AMPLITUDE", PREFIX + "DELAY"

# A frequency is moved to one whose period and the excitations' periods
# have a common period of at most _MOST_DENOMINATOR periods of their
# common base, as long as it moves by no more than _SNAP of itself.
_SNAP = 0.05
_MOST_DENOMINATOR = 50

# Every run spans at least this many windows: the last two are compared,
# and the one before gives the rate at which they converge.
_FIRST_WINDOWS = 3

# The remaining change is estimated from the ratio of the last two changes
# of consecutive windows, r: |d|·r/(1−r); r is taken as at most 0.9, so the
# estimate is never more than nine times the last change.
_MOST_RATE = 0.9

_SCALE = {"t": 1e12, "g": 1e9, "meg": 1e6, "k": 1e3, "m": 1e-3, "u": 1e-6, "n": 1e-9, "p": 1e-12,
          "f": 1e-15, "mil": 25.4e-6}
_NUMBER = re.compile(r"^([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)(meg|mil|[tgkmunpf])?[a-z]*$", re.IGNORECASE)


def spice_number(text: str) -> float | None:
    """A SPICE number with its scale factor (5u, 1.5k, 2MEG), None for
    anything else (a parameter name, an expression)."""
    match = _NUMBER.match(text.strip())
    if not match:
        return None
    return float(match[1]) * _SCALE.get((match[2] or "").lower(), 1.0)


def _statements(lines: list[str]):
    """(index, first word in lower case, words) of every statement outside
    subcircuits, the title line left out."""
    depth = 0
    for index in range(1, len(lines)):
        words = lines[index].split(";", 1)[0].split()
        if not words or words[0].startswith(("*", "+")):
            continue
        word = words[0].lower()
        if word == ".subckt":
            depth += 1
        elif word == ".ends":
            depth = max(0, depth - 1)
        elif depth == 0:
            yield index, word, words


def inject(text: str, injection: str) -> str:
    """The netlist with a sine of frequency QFRA_FREQ and amplitude
    QFRA_AMPLITUDE, from time QFRA_DELAY on, added to the source
    `injection`, and its .tran running to QFRA_TSTOP, writing from
    QFRA_TSTART, in steps of at most QFRA_TMAX (the smaller of that and the
    netlist's own TMAX). A voltage-type source (V, E, H, B with V=) gets a
    SIN source in series, between its n- pin and a node of its own; a
    current-type one (I, G, F, B with I=) one in parallel. So the source
    keeps its waveform, whatever it is, and its current I(name) stays the
    loop's. Lines keep their numbers: the two lines are changed in place
    (lines that continue them with + stay theirs), new ones go just before
    .end."""
    lines = text.splitlines(keepends=True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    end, source, tran = len(lines), None, None
    for index, word, words in _statements(lines):
        if word == ".end":
            end = index
            break
        if word == injection.lower():
            source = (index, words)
        elif word == ".tran":
            tran = (index, words)
        elif word == ".step":
            raise ValueError("a netlist with .step makes several runs of every frequency; set its value with "
                             "params= instead")
    if source is None:
        raise ValueError(f"the netlist has no source {injection} outside subcircuits")
    if tran is None:
        raise ValueError("the netlist has no .tran")
    index, words = source
    kind = words[0][0].upper()
    if kind == "B":
        kind = "I" if re.search(r"(^|\s)I\s*=", " ".join(words[3:]), re.IGNORECASE) else "V"
    if kind not in "VEHIGF" or len(words) < 4:
        raise ValueError(f"{injection} is no source a sine can be added to (V, I, B, E, F, G, H)")
    sine = f"SIN(0 {{{_AMPLITUDE}}} {{{_FREQUENCY}}} {{{_DELAY}}})"
    added = [f".param {_TSTOP}=1 {_TSTART}=0 {_TMAX}=1 {_FREQUENCY}=1 {_AMPLITUDE}=0 {_DELAY}=0\n"]
    if kind in "VEH":
        node = f"{PREFIX}{words[0]}"
        # n- is the third word of the line; everything else stays as written.
        match = re.match(r"^(\s*\S+\s+\S+\s+)(\S+)(.*)$", lines[index], re.DOTALL)
        lines[index] = match[1] + node + match[3]
        added.append(f"V{PREFIX}{words[0]} {node} {words[2]} {sine}\n")
    else:
        added.append(f"I{PREFIX}{words[0]} {words[1]} {words[2]} {sine}\n")
    index, words = tran
    if len(words) < 3:
        raise ValueError(".tran needs TSTEP and TSTOP")
    own = spice_number(words[4]) if len(words) > 4 else None
    most = f"{{min({own!r}, {_TMAX})}}" if own is not None else f"{{{_TMAX}}}"
    lines[index] = f".tran {words[1]} {{{_TSTOP}}} {{{_TSTART}}} {most}\n"
    return "".join(lines[:end] + added + lines[end:])


def common_period(frequency: float, excitations: Sequence[float]) -> tuple[float, float]:
    """(frequency, window): the injection's frequency, moved by at most 5 %
    where the excitations ask for it, and the shortest time that holds
    whole periods of it and of every excitation (Hz). Without excitations,
    the frequency as given and its period."""
    if frequency <= 0:
        raise ValueError(f"a frequency is positive, not {frequency}")
    if not len(excitations):
        return frequency, 1.0 / frequency
    base = None
    for excitation in excitations:
        if excitation <= 0:
            raise ValueError(f"an excitation's frequency is positive, not {excitation}")
        value = Fraction(excitation).limit_denominator(1000)
        base = value if base is None else Fraction(math.gcd(base.numerator * value.denominator,
                                                            value.numerator * base.denominator),
                                                   base.denominator * value.denominator)
    base = float(base)
    best = None
    for denominator in range(1, _MOST_DENOMINATOR + 1):
        numerator = max(1, round(frequency * denominator / base))
        moved = base * numerator / denominator
        error = abs(moved - frequency) / frequency
        if best is None or error < best[0] - 1e-12:
            best = (error, moved, denominator / math.gcd(numerator, denominator))
        if error <= _SNAP:
            break
    _, moved, denominator = best
    return moved, denominator / base


def _window(time: np.ndarray, values: np.ndarray, start: float, stop: float):
    """The points within [start, stop], with the values at both ends."""
    inside = (time > start) & (time < stop)
    t = np.concatenate(([start], time[inside], [stop]))
    x = np.concatenate(([np.interp(start, time, values)], values[inside], [np.interp(stop, time, values)]))
    return t, x


def fourier(time: np.ndarray, values: np.ndarray, frequency: float, start: float, stop: float) -> complex:
    """The complex Fourier coefficient at `frequency` (amplitude and phase of
    the cosine, x ≈ Re(c·e^{jωt})) over [start, stop], of the signal linear
    between its points: the integral of each segment times e^{−jωt} in
    closed form, so that the solver's uneven steps cost no accuracy."""
    t, x = _window(time, values, start, stop)
    w = 2 * np.pi * frequency
    e = np.exp(-1j * w * (t - start))
    dt = np.diff(t)
    # Over a segment, ∫ x·e^{−jωt} dt = [x·e/(−jω)] + slope·(e1 − e0)/ω².
    # A segment of no length (two points at one instant, a jump) adds
    # nothing.
    length = dt > 0
    slope = np.divide(np.diff(x), dt, out=np.zeros_like(dt), where=length)
    segments = (x[1:] * e[1:] - x[:-1] * e[:-1]) / (-1j * w) + slope * np.diff(e) / w**2
    integral = np.sum(segments[length])
    return complex(2 * integral / (stop - start) * np.exp(-1j * w * start))


def window_coefficients(time: np.ndarray, values: np.ndarray, frequency: float, start: float, window: float,
                        count: int) -> np.ndarray:
    """Fourier coefficients at `frequency` over `count` consecutive windows
    of whole periods from `start`, each less the part of a drift: the slope
    of the windows' means (second-order differences) times the coefficient
    of a ramp of slope 1 over whole periods from a, 2j·e^{−jωa}/ω. In the
    periodic steady state the means agree and nothing is taken off; while
    an offset still decays (an inductor's current after the injection
    begins, a PI's slow zero), far less of it leaks into the coefficient
    than of the drift itself, and a point settles in fewer windows."""
    edges = start + window * np.arange(count + 1)
    coefficients, means = [], []
    for a, b in zip(edges[:-1], edges[1:]):
        coefficients.append(fourier(time, values, frequency, a, b))
        t, x = _window(time, values, a, b)
        means.append(np.sum((x[1:] + x[:-1]) * np.diff(t)) / (2 * window))
    slopes = np.gradient(np.array(means), window, edge_order=2) if count >= 3 else np.zeros(count)
    w = 2 * np.pi * frequency
    return np.array(coefficients) - slopes * 2j * np.exp(-1j * w * edges[:-1]) / w


def _column(result: pd.DataFrame, name: str) -> np.ndarray:
    if name in result.columns:
        return result[name].to_numpy()
    for column in result.columns:
        if column.lower() == name.lower():
            return result[column].to_numpy()
    raise KeyError(f"{name} is not among the saved signals {list(result.columns)}")


@dataclass
class _Point:
    requested: float
    frequency: float
    window: float


def _settling(ratios: np.ndarray) -> float:
    """How far from settled the last window's ratio may still be, relative
    to it: the change from the window before, scaled up by the remaining
    decay estimated from the change before that."""
    last = abs(ratios[-1] - ratios[-2])
    before = abs(ratios[-2] - ratios[-3])
    rate = min(last / before, _MOST_RATE) if before > 0 else 0.0
    return max(last, last * rate / (1 - rate)) / max(abs(ratios[-1]), np.finfo(float).tiny)


def measure_point(point: _Point, bundle: Bundle, input: str, output: str, *, kind: str, amplitude: float,
                  start: float, settle: float, periods: float, steps: int, params: dict | None,
                  simulator=None, timeout=None) -> dict:
    """One frequency: runs of the netlist with the injection, each with twice
    the windows of the one before, until the ratio of the last window
    changes by less than `settle` (relative, see _settling) or the next run
    would exceed `periods` periods of the injection. Failures are reported,
    not raised."""
    row = {"frequency": point.frequency, "requested": point.requested, "ratio": complex(np.nan, np.nan),
           "periods": 0.0, "windows": 0, "settling": np.nan, "settled": False, "runs": 0, "error": ""}
    most_windows = max(_FIRST_WINDOWS, int(periods / (point.window * point.frequency) + 1e-9))
    windows = _FIRST_WINDOWS
    try:
        while True:
            stop = start + windows * point.window
            values = {**(params or {}), _TSTOP: stop, _TSTART: start, _TMAX: 1.0 / (point.frequency * steps),
                      _FREQUENCY: point.frequency, _AMPLITUDE: amplitude, _DELAY: start}
            result = run_bundle(bundle, values, simulator, timeout)
            row["runs"] += 1
            time = result.index.to_numpy()
            x, y = _column(result, input), _column(result, output)
            ratios = (window_coefficients(time, y, point.frequency, start, point.window, windows)
                      / window_coefficients(time, x, point.frequency, start, point.window, windows))
            if kind == "loop":
                ratios = -ratios
            row.update(ratio=complex(ratios[-1]), windows=windows, periods=windows * point.window * point.frequency,
                       settling=_settling(ratios))
            row["settled"] = bool(row["settling"] < settle)
            if row["settled"] or windows >= most_windows:
                return row
            windows = min(2 * windows, most_windows)
    except SimulationError as error:
        row["error"] = f"exit code {error.exit_code}: {error.message}"
    except Exception as error:  # a worker without quorvel-sim, a signal not saved
        row["error"] = f"{type(error).__name__}: {error}"
    return row


def frequency_response(netlist, injection: str, input: str, output: str, frequencies: Iterable[float], *,
                       amplitude: float, kind: str = "loop", start: float = 0.0, settle: float = 1e-3,
                       periods: float = 400, excitations: Sequence[float] = (), steps: int = 200,
                       params: dict | None = None, options: dict | None = None, client=None,
                       simulator=None, plugin=None, timeout: float | None = None) -> pd.DataFrame:
    """Measures a frequency response by injecting a small sine into a source.

    Parameters
    ----------
    netlist : str or path-like
        A netlist file, or the text of a netlist (anything with a newline).
    injection : str
        A source outside subcircuits that the sine is added to: a V source
        (or E, H, B with ``V=``) in series with the loop, or an I source (or
        G, F, B with ``I=``).
    input, output : str
        The two signals, as ``.save`` names them (``V(E)``, ``XM.I1Q``).
    frequencies : iterable of float
        Injection frequencies in Hz, e.g. ``numpy.logspace(1, 4, 40)``.
    amplitude : float
        Peak value of the injected sine, in the source's unit.
    kind : {"loop", "transfer"}
        ``"loop"``: the loop gain ``-output/input``, with `input` the signal
        on the loop's side of the injection (what the loop receives) and
        `output` the one that came back around it; ``"transfer"``:
        ``output/input``.
    start : float
        Time (s) at which the operating point is reached and the injection
        begins.
    settle : float
        A point is settled when its ratio, from one window to the next,
        changes by less than this, relative (see Returns: ``settling``).
    periods : float
        The most periods of the injection a point may run for.
    excitations : sequence of float
        Frequencies (Hz) of the netlist's own periodic excitations: a PWM
        carrier, the electrical frequency of a machine held at a speed.
        Each injection frequency is moved by at most 5 % so that a window
        of whole periods of it and of every excitation is short, and the
        Fourier coefficients are taken over such windows.
    steps : int
        The largest time step is the injection's period over `steps` (or
        the netlist's own TMAX, where smaller).
    params, options, simulator, plugin, timeout
        As for :func:`quorvel.run`; `timeout` applies to each run.
    client : None, str, dask.distributed.Client or cluster
        As for :func:`quorvel.sweep`: None starts a LocalCluster on all
        cores for this call; ``"synchronous"`` runs every point in this
        process, one after another.

    Returns
    -------
    pandas.DataFrame
        Indexed by ``frequency`` (Hz, the one injected), a row per
        frequency in the order given: ``requested`` (Hz), ``ratio``
        (complex), ``magnitude``, ``magnitude_db``, ``phase`` (degrees,
        unwrapped over the frequencies), ``periods`` (injection periods
        simulated after `start`), ``windows``, ``settling`` (the relative
        change of the ratio between the last two windows, scaled up to
        nine times where the changes shrink slowly), ``settled``, ``runs``
        (quorvel-sim runs of the point: each not settled one is followed
        by one of twice the windows) and ``error`` (empty, or why the
        point failed; its ratio is then NaN). ``attrs`` holds the kind,
        input, output, injection and amplitude.

    Notes
    -----
    The steady state is detected rather than assumed: the run's time after
    `start` is cut into whole windows counted from `start`, and the ratio of
    the last window is compared with the one before. Each window's
    coefficients are taken less a drift (the slope of the windows' means
    times a ramp's coefficient), which changes nothing in the periodic
    steady state and lets a decaying offset leak far less into them. quorvel-sim cannot go
    on from where a run stopped, so a point that has not settled runs again
    from the start with twice the windows, up to `periods`; a point that
    reached the bound without settling has ``settled`` false.
    """
    if kind not in ("loop", "transfer"):
        raise ValueError(f'kind is "loop" or "transfer", not {kind!r}')
    if amplitude <= 0 or settle <= 0 or periods <= 0 or steps < 4 or start < 0:
        raise ValueError("amplitude, settle and periods are positive, steps at least 4 and start not negative")
    requested = [float(f) for f in np.atleast_1d(np.asarray(list(frequencies), dtype=float))]
    if not requested:
        raise ValueError("no frequencies")
    points = [_Point(f, *common_period(f, list(excitations))) for f in requested]
    bundle = _bundle(netlist, injection, [input, output], options, plugin)
    settings = dict(kind=kind, amplitude=amplitude, start=start, settle=settle, periods=periods, steps=steps,
                    params=dict(params or {}), simulator=simulator, timeout=timeout)
    if isinstance(client, str) and client == "synchronous":
        rows = [measure_point(point, bundle, input, output, **settings) for point in points]
    else:
        rows = _on_dask(client, points, bundle, input, output, settings)
    frame = _table(rows)
    frame.attrs.update(kind=kind, input=input, output=output, injection=injection, amplitude=amplitude)
    return frame


def _bundle(netlist, injection: str, save: list, options, plugin) -> Bundle:
    if is_netlist_text(netlist):
        path, text = Path.cwd() / TEXT_NETLIST, netlist
    else:
        path = Path(netlist)
        text = path.read_text()
    return pack(path, text=inject(edit(text, save=save, options=options), injection), plugin=plugin)


def _on_dask(client, points: list, bundle: Bundle, input: str, output: str, settings: dict) -> list:
    from .sweeps import _close, _connect

    client, owned = _connect(client)
    try:
        shipped = client.scatter(bundle, broadcast=True, hash=False)
        token = os.urandom(6).hex()
        futures = client.map(measure_point, points, bundle=shipped, input=input, output=output, **settings,
                             key=[f"quorvel-fra-{token}-{n}" for n in range(len(points))])
        return client.gather(futures)
    finally:
        if owned:
            _close(client)


def _table(rows: list) -> pd.DataFrame:
    frame = pd.DataFrame(rows).set_index("frequency")
    ratio = frame["ratio"].to_numpy(dtype=complex)
    frame.insert(1, "magnitude", np.abs(ratio))
    frame.insert(2, "magnitude_db", 20 * np.log10(np.abs(ratio)))
    phase = np.angle(ratio)
    good = np.isfinite(phase)
    phase[good] = np.unwrap(phase[good])
    frame.insert(3, "phase", np.degrees(phase))
    return frame


@dataclass(frozen=True)
class Margins:
    """Stability margins of a loop gain.

    crossover        gain crossover frequency (Hz), where |L| falls through 1
    phase_margin     180° + the phase of L there, in (−180°, 180°]
    phase_crossover  frequency (Hz) where the phase of L passes −180° (mod 360°)
    gain_margin      −|L| in dB there

    A quantity whose crossing is not within the measured frequencies is NaN.
    """
    crossover: float
    phase_margin: float
    phase_crossover: float
    gain_margin: float


def _crossing(logf: np.ndarray, values: np.ndarray, level: float) -> float:
    """log10 of the first frequency at which `values` passes `level`,
    linear in log frequency between points; NaN where it does not."""
    above = values - level
    for k in range(len(values) - 1):
        if above[k] == 0:
            return logf[k]
        if above[k] * above[k + 1] < 0:
            return logf[k] + (logf[k + 1] - logf[k]) * above[k] / (above[k] - above[k + 1])
    return math.nan


def margins(response: pd.DataFrame) -> Margins:
    """Stability margins of a measured loop gain.

    Parameters
    ----------
    response : pandas.DataFrame
        A loop gain as :func:`frequency_response` returns it (indexed by
        frequency, with ``magnitude_db`` and ``phase`` in degrees).

    Returns
    -------
    Margins
        Gain crossover, phase margin, phase crossover and gain margin,
        interpolated linearly in log frequency between the measured points;
        points that failed are left out, and a crossing outside the
        measured frequencies is NaN.
    """
    data = response[np.isfinite(response["magnitude_db"])].sort_index()
    logf = np.log10(data.index.to_numpy(dtype=float))
    db, phase = data["magnitude_db"].to_numpy(), data["phase"].to_numpy()
    crossover = _crossing(logf, db, 0.0)
    margin = math.nan
    if not math.isnan(crossover):
        margin = 180.0 + float(np.interp(crossover, logf, phase))
        margin = margin - 360.0 * math.ceil((margin - 180.0) / 360.0)
    phase_crossover, gain_margin = math.nan, math.nan
    if len(phase):
        # The −180° crossings the phase passes, wherever it started.
        levels = -180.0 + 360.0 * np.arange(math.floor((phase.min() + 180) / 360),
                                            math.ceil((phase.max() + 180) / 360) + 1)
        found = [x for x in (_crossing(logf, phase, level) for level in levels) if not math.isnan(x)]
        if found:
            phase_crossover = min(found)
            gain_margin = -float(np.interp(phase_crossover, logf, db))
            phase_crossover = 10**phase_crossover
    return Margins(10**crossover, margin, phase_crossover, gain_margin)


def bode_plot(response: pd.DataFrame, path, title: str | None = None, others: dict | None = None) -> None:
    """Draws a Bode plot: magnitude (dB) and phase (degrees) over log frequency.

    Parameters
    ----------
    response : pandas.DataFrame
        As :func:`frequency_response` returns it; ``attrs["label"]`` names
        it in the legend.
    path : str or path-like
        The picture, PNG or any format matplotlib writes.
    title : str, optional
        Title above the magnitude.
    others : dict, optional
        Label -> further responses drawn in the same axes.

    Notes
    -----
    Points that did not settle are drawn hollow. Needs matplotlib.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    curves = {response.attrs.get("label", "measured"): response, **(others or {})}
    figure, (gain, phase) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    for label, data in curves.items():
        line, = gain.semilogx(data.index, data["magnitude_db"], "-", label=label)
        phase.semilogx(data.index, data["phase"], "-", color=line.get_color())
        loose = ~data["settled"].astype(bool)
        for axis, column in ((gain, "magnitude_db"), (phase, "phase")):
            axis.semilogx(data.index[~loose], data[column][~loose], "o", color=line.get_color(), markersize=4)
            axis.semilogx(data.index[loose], data[column][loose], "o", markerfacecolor="none",
                          color=line.get_color(), markersize=6)
    gain.set_ylabel("magnitude [dB]")
    phase.set_ylabel("phase [°]")
    phase.set_xlabel("frequency [Hz]")
    for axis in (gain, phase):
        axis.grid(True, which="both", alpha=0.3)
    if response.attrs.get("kind") == "loop":
        gain.axhline(0, color="grey", linewidth=0.8)
        if min(data["phase"].min() for data in curves.values()) < -150:
            phase.axhline(-180, color="grey", linewidth=0.8)
    if len(curves) > 1:
        gain.legend()
    if title:
        gain.set_title(title)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def _frequency_list(text: str) -> list[float]:
    values = [spice_number(v) for v in text.split(",")]
    if any(v is None or v <= 0 for v in values):
        raise ValueError(f"expected positive numbers separated by commas: {text}")
    return values


def add_command(commands) -> None:
    """python -m quorvel fra: the options of frequency_response()."""
    import argparse

    def number(text: str) -> float:
        value = spice_number(text)
        if value is None:
            raise argparse.ArgumentTypeError(f"not a number: {text}")
        return value

    def frequencies(text: str) -> list[float]:
        try:
            return _frequency_list(text)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    def parameter(text: str) -> tuple[str, str]:
        name, _, value = text.partition("=")
        if not name or not value:
            raise argparse.ArgumentTypeError(f"expected NAME=value: {text}")
        return name, value

    command = commands.add_parser("fra", help="frequency response by injection, as a table and a Bode plot")
    command.add_argument("netlist")
    command.add_argument("--injection", required=True, metavar="SOURCE", help="the source the sine is added to")
    command.add_argument("--input", required=True, metavar="SIGNAL", help="signal as .save names it")
    command.add_argument("--output", required=True, metavar="SIGNAL", help="signal as .save names it")
    command.add_argument("--kind", choices=["loop", "transfer"], default="loop",
                         help="loop: -output/input (default); transfer: output/input")
    grid = command.add_mutually_exclusive_group(required=True)
    grid.add_argument("--frequencies", type=frequencies, metavar="F1,F2,...", help="frequencies in Hz")
    grid.add_argument("--decades", type=number, nargs=3, metavar=("FROM", "TO", "POINTS"),
                      help="POINTS frequencies spaced evenly in log frequency from FROM to TO (Hz)")
    command.add_argument("--amplitude", type=number, required=True, help="peak of the injected sine")
    command.add_argument("--start", type=number, default=0.0, help="time (s) the injection begins (default 0)")
    command.add_argument("--settle", type=number, default=1e-3,
                         help="relative change between windows that counts as settled (default 1e-3)")
    command.add_argument("--periods", type=number, default=400,
                         help="the most injection periods per frequency (default 400)")
    command.add_argument("--steps", type=int, default=200, help="time steps per injection period at least")
    command.add_argument("--excitation", type=number, action="append", default=[], metavar="HZ",
                         help="a periodic excitation of the netlist (PWM carrier, electrical frequency)")
    command.add_argument("-p", dest="params", type=parameter, action="append", default=[], metavar="NAME=value",
                         help="value in place of .param NAME")
    command.add_argument("--csv", type=Path, required=True, help="table of the response")
    command.add_argument("--plot", type=Path, help="Bode plot (PNG; needs matplotlib)")
    command.add_argument("--scheduler", help="address of a Dask scheduler (default: a local cluster)")
    command.add_argument("--workers", type=int, help="worker processes of the local cluster (default: all cores)")
    command.add_argument("--synchronous", action="store_true", help="run the points in this process, no Dask")
    command.add_argument("--simulator", help="quorvel-sim to run (default: QUORVEL_SIM, then PATH)")
    command.add_argument("--plugin", help="library for model QUORVEL")


def command(args, parser) -> int:
    """Runs python -m quorvel fra; 0 when every point settled, 1 otherwise."""
    import sys

    from .simulator import first_error
    from .sweeps import local_cluster

    if args.plot is not None:
        import importlib

        try:
            importlib.import_module("matplotlib")
        except ImportError:
            parser.error("--plot needs matplotlib (Debian: python3-matplotlib)")
    if args.decades is not None:
        low, high, count = args.decades
        if low <= 0 or high <= low or count < 1 or count != int(count):
            parser.error("--decades FROM TO POINTS: 0 < FROM < TO and a whole number of points")
        frequencies = np.logspace(np.log10(low), np.log10(high), int(count))
    else:
        frequencies = args.frequencies
    client = "synchronous" if args.synchronous else args.scheduler
    if client is None and args.workers:
        client = local_cluster(args.workers)
    try:
        response = frequency_response(args.netlist, args.injection, args.input, args.output, frequencies,
                                      amplitude=args.amplitude, kind=args.kind, start=args.start,
                                      settle=args.settle, periods=args.periods, excitations=args.excitation,
                                      steps=args.steps, params=dict(args.params), client=client,
                                      simulator=args.simulator, plugin=args.plugin)
    except ValueError as error:
        parser.error(str(error))
    table = response.drop(columns=["ratio"])
    table.insert(3, "real", response["ratio"].to_numpy().real)
    table.insert(4, "imag", response["ratio"].to_numpy().imag)
    table.to_csv(args.csv)
    if args.plot is not None:
        bode_plot(response, args.plot, title=f"{args.kind} {args.output} / {args.input}")
    with pd.option_context("display.width", 120, "display.max_columns", 20):
        print(response[["magnitude_db", "phase", "periods", "settling", "settled"]].to_string())
    if args.kind == "loop":
        found = margins(response)
        print(f"gain crossover {found.crossover:.4g} Hz, phase margin {found.phase_margin:.3g} deg; "
              f"phase crossover {found.phase_crossover:.4g} Hz, gain margin {found.gain_margin:.3g} dB")
    failed = response[response["error"] != ""]
    for frequency, row in failed.iterrows():
        print(f"{frequency:.6g} Hz failed: {first_error(row['error'])}", file=sys.stderr)
    loose = response[(response["error"] == "") & ~response["settled"]]
    for frequency, row in loose.iterrows():
        print(f"{frequency:.6g} Hz did not settle within {row['periods']:.6g} periods "
              f"(settling {row['settling']:.2g})", file=sys.stderr)
    print(f"{len(response) - len(failed) - len(loose)} of {len(response)} points settled; {args.csv}"
          f"{'' if args.plot is None else f', {args.plot}'}")
    return 1 if len(failed) or len(loose) else 0
