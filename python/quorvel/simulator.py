"""Finding quorvel-sim and running it once.

quorvel-sim is looked up on the machine that runs the simulation (a worker
of a cluster resolves it on its own file system): a path given to the call,
then the environment variable QUORVEL_SIM, then ``quorvel-sim`` on PATH, then
the build tree of the checkout this package lives in.
"""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .result import Result

ENVIRONMENT_VARIABLE = "QUORVEL_SIM"
EXECUTABLE = "quorvel-sim"

# quorvel-sim's exit codes.
EXIT_OK = 0
EXIT_INPUT = 1  # malformed netlist or -p value: nothing was simulated
EXIT_PLUGIN = 2  # the plug-in library cannot be loaded
EXIT_RUN = 3  # the run failed; the CSV holds everything up to the failure
EXIT_OUTPUT = 4  # an output could not be written completely
EXIT_USAGE = 5  # the command line is wrong
EXIT_INTERRUPTED = 130  # stopped by SIGINT; 143 for SIGTERM


class SimulatorNotFound(FileNotFoundError):
    """No quorvel-sim where the lookup led (see find_simulator)."""


def find_simulator(path: str | os.PathLike | None = None) -> str:
    """The quorvel-sim executable to run on this machine.

    Parameters
    ----------
    path : str or os.PathLike, optional
        The executable, or a name to look up on PATH. Without it: the
        environment variable QUORVEL_SIM, then ``quorvel-sim`` on PATH, then
        the build tree of the checkout this package was imported from.

    Returns
    -------
    str
        The executable's absolute path.

    Raises
    ------
    SimulatorNotFound
        The first of those that is given is no executable file, or none is.
    """
    if path is not None:
        origin, candidate = "the path given", os.fspath(path)
    elif os.environ.get(ENVIRONMENT_VARIABLE):
        origin, candidate = ENVIRONMENT_VARIABLE, os.environ[ENVIRONMENT_VARIABLE]
    else:
        found = shutil.which(EXECUTABLE)
        if found:
            return os.path.abspath(found)
        checkout = Path(__file__).resolve().parents[2] / "build" / "host" / EXECUTABLE
        if not os.access(checkout, os.X_OK):
            raise SimulatorNotFound(
                f"{EXECUTABLE} not found: give its path, set {ENVIRONMENT_VARIABLE}, put it on PATH, "
                f"or build it (cmake --build build)")
        origin, candidate = "the checkout's build tree", str(checkout)
    resolved = candidate if os.sep in candidate else shutil.which(candidate)
    if resolved and os.path.isfile(resolved) and os.access(resolved, os.X_OK):
        return os.path.abspath(resolved)
    raise SimulatorNotFound(f"{EXECUTABLE} from {origin} is not an executable file: {candidate}")


@dataclass
class NetlistLocation:
    """A place quorvel-sim reported an error at, with the file as the user
    knows it; ``str()`` gives it as quorvel-sim printed it.

    Attributes
    ----------
    file : str
    line, column : int
        1-based.
    message : str
    """
    file: str
    line: int
    column: int
    message: str

    def __str__(self) -> str:
        return f"{self.file}:{self.line}:{self.column}: error: {self.message}"


LOCATION = re.compile(r"^(?P<file>.+?):(?P<line>\d+):(?P<column>\d+): error: (?P<message>.*)$")


class SimulationError(RuntimeError):
    """A run that quorvel-sim did not finish.

    ``str()`` of the error is the first few errors as quorvel-sim printed
    them (``file:line:column: error: message`` for the netlist's), then its
    verdict and the exit code.

    Parameters
    ----------
    exit_code : int
        quorvel-sim's exit code: 1 malformed netlist or parameter value
        (nothing simulated), 2 plug-in not loadable, 3 failed run, 4 an output
        not written completely, 5 a wrong command line, 130 or 143 stopped by
        SIGINT or SIGTERM.
    message : str
        What quorvel-sim printed on stderr.
    result : Result, optional
        For exit code 3, the signals up to the failure.
    params : dict, optional
        The parameter values the run was given.

    Attributes
    ----------
    exit_code, message, result, params
        As given.
    locations : list of NetlistLocation
        Every netlist place quorvel-sim named, in its order.
    """

    def __init__(self, exit_code: int, message: str, result: Result | None = None, params: dict | None = None):
        self.exit_code = exit_code
        self.message = message.strip()
        self.result = result
        self.params = dict(params or {})
        self.locations = [
            NetlistLocation(m["file"], int(m["line"]), int(m["column"]), m["message"])
            for m in map(LOCATION.match, self.message.splitlines()) if m
        ]
        super().__init__(describe_failure(self.message, exit_code))

    def __reduce__(self):
        return (SimulationError, (self.exit_code, self.message, self.result, self.params))


# At most this many of quorvel-sim's error lines head a SimulationError's text.
_FIRST_ERRORS = 3


def describe_failure(message: str, exit_code: int) -> str:
    """The text of a SimulationError: quorvel-sim's first errors as it
    printed them (netlist places, the plug-in's errors, an argument that
    quorvel.run added), its verdict, and the exit code.

    Parameters
    ----------
    message : str
        What quorvel-sim printed on stderr.
    exit_code : int
        Its exit code.

    Returns
    -------
    str
        A few lines; the last one ends with the exit code.
    """
    lines = [line for line in message.strip().splitlines() if line.strip()]
    errors = _errors(lines)
    verdicts = [line for line in lines if line.startswith(f"{EXECUTABLE}:") and line not in errors]
    shown = errors[:_FIRST_ERRORS]
    if len(errors) > len(shown):
        shown.append(f"... and {len(errors) - len(shown)} more")
    # After errors, the verdict that counts them; without any (a run that
    # failed), quorvel-sim's own lines say why.
    shown += verdicts[-1:] if errors else verdicts[:_FIRST_ERRORS]
    if not shown:
        shown = lines[:_FIRST_ERRORS]
    if not shown:
        return f"quorvel-sim stopped with exit code {exit_code} and printed nothing"
    return "\n".join(shown) + f" (exit code {exit_code})"


def _errors(lines: list[str]) -> list[str]:
    """quorvel-sim's error lines: netlist places, the plug-in's errors, an
    argument that quorvel.run added."""
    return [line for line in lines if ": error: " in line or line.startswith("error: ")]


def first_error(message: str) -> str:
    """The one line that best says why a run failed.

    Parameters
    ----------
    message : str
        What quorvel-sim printed on stderr.

    Returns
    -------
    str
        Its first error line, else its verdict (headline()).
    """
    errors = _errors(message.strip().splitlines())
    return errors[0] if errors else headline(message)


class SimulationTimeout(SimulationError):
    """A run stopped because it outlasted its timeout.

    quorvel-sim's process group was stopped (SIGTERM, then SIGKILL if it had
    not ended within a grace period) and its scratch files are gone.
    ``timeout`` is the limit in seconds; ``exit_code`` is what quorvel-sim
    returned (143 when it stopped on the SIGTERM, -9 when it had to be
    killed).
    """

    def __init__(self, timeout: float, exit_code: int, message: str, params=None):
        self.timeout = timeout
        super().__init__(exit_code, message, None, params)
        self.args = (f"stopped after the timeout of {timeout:g} s (exit code {exit_code})",)

    def __reduce__(self):
        return (SimulationTimeout, (self.timeout, self.exit_code, self.message, self.params))


def headline(message: str) -> str:
    """The line of quorvel-sim's stderr that says what became of the run.

    Parameters
    ----------
    message : str
        What quorvel-sim printed on stderr.

    Returns
    -------
    str
        Its last line that starts with ``quorvel-sim:``, else its first line.
    """
    lines = message.strip().splitlines()
    verdicts = [line for line in lines if line.startswith(f"{EXECUTABLE}:")]
    # A run that failed after a value that is no number names that value
    # first, then the solver's reason.
    causes = [line for line in verdicts if line.startswith(f"{EXECUTABLE}: not a finite number:")]
    return causes[0] if causes else verdicts[-1] if verdicts else (lines[0] if lines else "")


@dataclass
class Completed:
    """What execute() got back from one quorvel-sim process."""
    exit_code: int
    stdout: str
    stderr: str
    csv: Path | None = field(default=None)


# Seconds quorvel-sim has, after SIGTERM, to stop its runs and remove its
# scratch files before its process group is killed.
STOP_GRACE = 5.0
# How often a run that can be called off (stop_when) checks.
_POLL = 0.5


def execute(simulator: str, netlist: Path, csv: Path, params: dict, plugin: Path | None,
            timeout: float | None, stop_when: Callable[[], bool] | None = None) -> Completed:
    """Runs ``quorvel-sim run`` on a netlist on disk.

    quorvel-sim leads a process group of its own, with a sweep's runs in it,
    and stops when this process ends. A timeout, a true stop_when() (a Dask
    task whose worker is closing) or an exception while waiting
    (KeyboardInterrupt) stops the whole group.

    Parameters
    ----------
    simulator : str
        The executable.
    netlist : Path
        The netlist file.
    csv : Path
        Where the saved signals go; the measurements go beside it
        (NAME.meas.csv).
    params : dict
        NAME: value, each passed as ``-p NAME=value``.
    plugin : Path or None
        Library for model QUORVEL; None: quorvel-sim's own.
    timeout : float or None
        Seconds before the run is stopped.
    stop_when : callable, optional
        Asked every half second; true stops the run.

    Returns
    -------
    Completed
        Exit code, stdout, stderr, and the CSV if it was written.

    Raises
    ------
    SimulationTimeout
        The run outlasted `timeout`.
    RunCalledOff
        stop_when() came true.
    """
    command = [simulator, "run", str(netlist), "--csv", str(csv), "--no-progress", "--stop-with-parent"]
    if plugin is not None:
        command += ["--plugin", str(plugin)]
    for name, value in params.items():
        command += ["-p", f"{name}={format_value(value)}"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if stop_when is not None:
                wait = _POLL if wait is None else min(wait, _POLL)
            try:
                stdout, stderr = process.communicate(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                if deadline is not None and time.monotonic() >= deadline:
                    stdout, stderr = stop_group(process)
                    raise SimulationTimeout(timeout, process.returncode, stderr, params) from None
                if stop_when is not None and stop_when():
                    stop_group(process)
                    raise RunCalledOff("the run was called off: its Dask worker is closing") from None
    except BaseException:
        if process.returncode is None:
            stop_group(process)
        raise
    return Completed(process.returncode, stdout, stderr, csv if csv.exists() else None)


class RunCalledOff(RuntimeError):
    """A run stopped because its Dask worker is closing."""


def stop_group(process: subprocess.Popen) -> tuple[str, str]:
    """Stops quorvel-sim's process group: SIGTERM, which quorvel-sim answers by
    stopping its runs and removing its scratch files, then SIGKILL for what
    is left after STOP_GRACE seconds. Returns what it wrote."""
    def signal_group(number):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            pass

    signal_group(signal.SIGTERM)
    try:
        stdout, stderr = process.communicate(timeout=STOP_GRACE)
    except subprocess.TimeoutExpired:
        signal_group(signal.SIGKILL)
        stdout, stderr = process.communicate()
    return stdout or "", stderr or ""


def format_value(value: object) -> str:
    """A parameter value as quorvel-sim reads it.

    Parameters
    ----------
    value : int, float, numpy scalar or str
        A number, or an expression of constants as text.

    Returns
    -------
    str
        Numbers at full precision (``repr``), anything else as written.

    Raises
    ------
    TypeError
        For a bool, which is no parameter value.
    """
    if isinstance(value, bool):
        raise TypeError("a parameter value is a number or an expression, not a bool")
    if isinstance(value, int) or (hasattr(value, "dtype") and getattr(value.dtype, "kind", "") in "iu"):
        return str(int(value))
    try:
        return repr(float(value))
    except (TypeError, ValueError):
        return str(value)
