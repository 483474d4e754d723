"""What quorvel-sim leaves of a run, read into Python: the CSV of the saved
signals, the summary it prints, the plug-in's messages and the values of
measurements."""
from __future__ import annotations

import csv as csv_format
import math
import os
import re
import warnings

import numpy as np
import pandas as pd

# "name [unit]", the CSV's column titles.
_TITLE = re.compile(r"^(?P<name>.*?)(?: \[(?P<unit>[^\]]*)\])?$")

# Summary lines and the counts they carry, in quorvel-sim's wording. A line
# that is missing (an older or newer quorvel-sim) leaves its keys out.
_NUMBER = r"[-+0-9.eEinfa]+"
_SUMMARY = [
    re.compile(rf"^\s*simulated time\s+(?P<simulated_time>{_NUMBER}) s of (?P<stop_time>{_NUMBER}) s"),
    re.compile(rf"^\s*unknowns\s+(?P<unknowns>\d+) \((?P<instances>\d+) plug-in instances"),
    re.compile(rf"^\s*steps accepted\s+(?P<steps>\d+) \((?P<steps_at_hmin>\d+) at hmin = (?P<hmin>{_NUMBER}) s;"
               rf" max step (?P<max_step>{_NUMBER}) s"),
    re.compile(r"^\s*steps rejected\s+(?P<rejected>\d+) \(plug-in step halving (?P<rejected_plugin>\d+),"
               r" truncation error (?P<rejected_truncation>\d+), Newton (?P<rejected_newton>\d+),"
               r" event location (?P<rejected_event>\d+)"),
    re.compile(r"^\s*switch and diode events\s+(?P<events>\d+)"),
    re.compile(r"^\s*held outputs changed\s+(?P<held_changes>\d+)"),
    re.compile(r"^\s*Newton iterations\s+(?P<newton_iterations>\d+)"),
    re.compile(r"^\s*Evaluate calls\s+(?P<evaluate_calls>\d+)"),
    re.compile(r"^\s*matrix factorisations\s+(?P<factorizations>\d+) \((?P<factorizations_kept>\d+) more kept,"
               r" the matrix unchanged, and (?P<earlier_factors>\d+) steps begun on an earlier step's\);"
               r" solves (?P<solves>\d+)"),
    re.compile(r"^\s*plug-in messages\s+(?P<messages>\d+) \(notices (?P<notices>\d+), warnings (?P<warnings>\d+),"
               r" errors (?P<errors>\d+)"),
    re.compile(rf"^\s*wall time\s+(?P<wall_time>{_NUMBER}) s"),
]

# A plug-in message as quorvel-sim echoes it on stderr.
_MESSAGE = re.compile(r"^(?P<severity>notice|warning|error): (?P<text>.*)$")


def _number(text: str):
    return int(text) if re.fullmatch(r"[-+]?\d+", text) else float(text)


def parse_summary(stdout: str) -> dict[str, int | float]:
    """The counts of quorvel-sim's summary.

    Parameters
    ----------
    stdout : str
        What quorvel-sim printed on stdout.

    Returns
    -------
    dict of str to int or float
        Steps, rejections by cause, changes of switch and diode states and
        of held outputs, Newton iterations, Evaluate calls, factorisations
        and solves, messages and wall time (s); a line that is missing
        leaves its keys out.
    """
    counts = {}
    for line in stdout.splitlines():
        for pattern in _SUMMARY:
            match = pattern.match(line)
            if match:
                counts.update({k: _number(v) for k, v in match.groupdict().items()})
    # quorvel-sim prints these two only when they are not zero.
    if "steps" in counts:
        counts.setdefault("events", 0)
        counts.setdefault("held_changes", 0)
    return counts


def read_measurements(path: str | os.PathLike) -> dict[str, float]:
    """The ``.meas`` results of a run from the CSV quorvel-sim writes them to.

    Parameters
    ----------
    path : str or os.PathLike
        The measurements CSV: a row of names, a row of values, a value left
        empty for a measurement that failed. A file that does not exist
        stands for a netlist without ``.meas``.

    Returns
    -------
    dict of str to float
        Name to value in the netlist's order; NaN for a failed measurement.
    """
    try:
        with open(path, encoding="utf-8", newline="") as file:
            rows = list(csv_format.reader(file))
    except FileNotFoundError:
        return {}
    if not rows:
        return {}
    names, values = rows[0], rows[1] if len(rows) > 1 else []
    values = values + [""] * (len(names) - len(values))
    return {name: float(value) if value.strip() else math.nan for name, value in zip(names, values)}


def parse_messages(stderr: str) -> pd.DataFrame:
    """The plug-in's messages in the order they came.

    Parameters
    ----------
    stderr : str
        What quorvel-sim printed on stderr. It echoes the first 20 messages;
        the summary's counts cover all of them.

    Returns
    -------
    pandas.DataFrame
        Columns ``severity`` (notice, warning, error) and ``text``.
    """
    rows = [m.groupdict() for m in map(_MESSAGE.match, stderr.splitlines()) if m]
    return pd.DataFrame(rows, columns=["severity", "text"])


def split_title(title: str) -> tuple[str, str]:
    """A CSV column title, ``"name [unit]"``, as (name, unit); the unit is
    "" where the title has none.

    Parameters
    ----------
    title : str

    Returns
    -------
    tuple of str
    """
    match = _TITLE.match(title)
    return match["name"], match["unit"] or ""


def _names_and_units(titles) -> tuple[list, dict]:
    pairs = [split_title(title) for title in titles]
    return [name for name, _ in pairs], dict(pairs)


def read_signals(csv: str | os.PathLike) -> tuple[pd.DataFrame, dict[str, str]]:
    """quorvel-sim's CSV of saved signals.

    Parameters
    ----------
    csv : str or os.PathLike
        The file ``quorvel-sim run --csv`` wrote.

    Returns
    -------
    frame : pandas.DataFrame
        Indexed by time, one float64 column per signal, each value the
        double nearest to its text (what float() reads).
    units : dict of str to str
        Column name to unit, time included.
    """
    with open(csv, encoding="utf-8", newline="") as file:
        names, units = _names_and_units(next(csv_format.reader([file.readline()]), []))
        values = _numbers(file, len(names)) if names and len(set(names)) == len(names) else None
    if values is None:
        return _read_signals_any(csv)
    frame = pd.DataFrame(values[:, 1:], index=pd.Index(values[:, 0], name=names[0]), columns=names[1:])
    return frame, units


def signal_table(frame: pd.DataFrame) -> np.ndarray:
    """Time and the signals of a frame indexed by time as one array.

    Parameters
    ----------
    frame : pandas.DataFrame
        Indexed by time.

    Returns
    -------
    numpy.ndarray
        C-ordered float64, time in its first column. For a frame
        read_signals() made and nobody changed, that is the array the CSV
        was read into, not a copy.
    """
    values, times = frame.to_numpy(), frame.index.to_numpy()
    table = values.base
    if (isinstance(table, np.ndarray) and table.dtype == np.float64 and table.flags.c_contiguous
            and table.shape == (len(frame), frame.shape[1] + 1) and _same_view(values, table[:, 1:])
            and _same_view(times, table[:, 0])):
        return table
    return np.column_stack((times, values)).astype(np.float64, copy=False)


def _same_view(a: np.ndarray, b: np.ndarray) -> bool:
    return (a.dtype == b.dtype and a.shape == b.shape and a.strides == b.strides
            and a.__array_interface__["data"][0] == b.__array_interface__["data"][0])


def _numbers(file, columns: int):
    """The rows below the titles as one float64 array, or None for anything
    but complete rows of numbers (a CSV cut short by a full disk, say)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # a CSV without rows
            values = np.loadtxt(file, delimiter=",", dtype=np.float64, ndmin=2)
    except ValueError:
        return None
    if values.size == 0:
        return np.empty((0, columns))
    return values if values.shape[1] == columns else None


def _read_signals_any(csv) -> tuple[pd.DataFrame, dict]:
    """pandas' reader, for the CSVs the fast path does not take: missing
    fields become NaN, repeated titles get suffixes."""
    frame = pd.read_csv(csv)
    names, units = _names_and_units(frame.columns)
    frame.columns = names
    return frame.set_index(names[0]), units


class Result(pd.DataFrame):
    """The saved signals of one run, indexed by time (s), one column per
    signal, with what quorvel-sim reported about the run.

    The attributes are pandas' ``_metadata`` of this subclass, the way pandas
    documents for properties of a subclass: selections (``[]``, ``.loc``,
    ``.iloc``, ``head``, boolean masks), ``copy``, ``reindex``,
    ``set_axis``, ``rename``, ``dropna``, ``sort_index``, ``resample`` and
    ``groupby`` reductions, ``diff`` and pickling keep them, as does
    ``pd.concat`` of pieces of the same run. Arithmetic between frames,
    ``rolling``, ``merge`` and ``describe`` give frames without them, and a
    single column is a plain Series. ``DataFrame.attrs`` was the other way:
    pandas marks it experimental and propagates it no further.

    Attributes
    ----------
    units : dict of str to str
        Signal name to unit, ``"time"`` included.
    measurements : dict of str to float
        ``.meas`` name to value, in the netlist's order; NaN for one that failed.
    messages : pandas.DataFrame
        The plug-in's messages (``severity``, ``text``) in their order.
    summary : dict of str to int or float
        quorvel-sim's counts: ``steps``, ``rejected`` by cause,
        ``newton_iterations``, ``evaluate_calls``, ``wall_time`` (s), ...
    params : dict
        The parameter values the run was given.
    """

    _metadata = ["units", "measurements", "messages", "summary", "params"]

    @property
    def _constructor(self):
        return Result

    def __finalize__(self, other, method: str | None = None, **kwargs) -> "Result":
        # pandas hands concat the operation, not a frame: its pieces keep
        # the attributes when they all come from the same run.
        if method == "concat":
            objects = getattr(other, "objs", [])
            first = objects[0] if objects else None
            if isinstance(first, Result) and all(
                    isinstance(o, Result) and all(_same(getattr(o, n, None), getattr(first, n, None))
                                                  for n in self._metadata) for o in objects[1:]):
                for name in self._metadata:
                    object.__setattr__(self, name, getattr(first, name, None))
        return super().__finalize__(other, method=method, **kwargs)

    @classmethod
    def from_output(cls, csv: str | os.PathLike, stdout: str, stderr: str, params: dict | None = None,
                    measurements: str | os.PathLike | None = None) -> "Result":
        """A run's Result from the files and text quorvel-sim left.

        Parameters
        ----------
        csv : str or os.PathLike
            The CSV of the saved signals (``quorvel-sim run --csv``).
        stdout, stderr : str
            What quorvel-sim printed: the summary, and the plug-in's messages.
        params : dict, optional
            The parameter values the run was given.
        measurements : str or os.PathLike, optional
            The measurements CSV (``--meas``); None or a missing file: no
            measurements.

        Returns
        -------
        Result
        """
        frame, units = read_signals(csv)
        result = cls(frame)
        result.units = units
        result.measurements = read_measurements(measurements) if measurements is not None else {}
        result.messages = parse_messages(stderr)
        result.summary = parse_summary(stdout)
        result.params = dict(params or {})
        return result


def _same(a, b) -> bool:
    if a is b:
        return True
    if isinstance(a, pd.DataFrame) or isinstance(b, pd.DataFrame):
        return isinstance(a, pd.DataFrame) and isinstance(b, pd.DataFrame) and a.equals(b)
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False
