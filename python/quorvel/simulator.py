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
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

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
    pass


def find_simulator(path: str | os.PathLike | None = None) -> str:
    """The quorvel-sim executable to run, as an absolute path."""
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
    """A place quorvel-sim reported an error at, with the file as the user knows it."""
    file: str
    line: int
    column: int
    message: str

    def __str__(self) -> str:
        return f"{self.file}:{self.line}:{self.column}: error: {self.message}"


_LOCATION = re.compile(r"^(?P<file>.+?):(?P<line>\d+):(?P<column>\d+): error: (?P<message>.*)$")


class SimulationError(RuntimeError):
    """A run that quorvel-sim did not finish.

    exit_code: 1 malformed netlist or parameter value (nothing simulated),
    2 plug-in not loadable, 3 failed run (``result`` then holds the signals
    up to the failure), 4 an output not written completely, 5 a wrong
    command line, 130 or 143 stopped by SIGINT or SIGTERM. ``locations`` are the netlist places quorvel-sim
    named; ``message`` is what it printed on stderr.
    """

    def __init__(self, exit_code: int, message: str, result=None, params=None):
        self.exit_code = exit_code
        self.message = message.strip()
        self.result = result
        self.params = dict(params or {})
        self.locations = [
            NetlistLocation(m["file"], int(m["line"]), int(m["column"]), m["message"])
            for m in map(_LOCATION.match, self.message.splitlines()) if m
        ]
        super().__init__(f"exit code {exit_code}: {headline(self.message)}")

    def __reduce__(self):
        return (SimulationError, (self.exit_code, self.message, self.result, self.params))


def headline(message: str) -> str:
    """The line of quorvel-sim's stderr that says what became of the run."""
    lines = message.strip().splitlines()
    verdicts = [line for line in lines if line.startswith(f"{EXECUTABLE}:")]
    # A run that failed after a value that is no number names that value
    # first, then the solver's reason.
    causes = [line for line in verdicts if line.startswith(f"{EXECUTABLE}: not a finite number:")]
    return causes[0] if causes else verdicts[-1] if verdicts else (lines[0] if lines else "")


@dataclass
class Completed:
    exit_code: int
    stdout: str
    stderr: str
    csv: Path | None = field(default=None)


def execute(simulator: str, netlist: Path, csv: Path, params: dict, plugin: Path | None,
            timeout: float | None) -> Completed:
    """Runs ``quorvel-sim run`` on a netlist on disk; the CSV goes to `csv`."""
    command = [simulator, "run", str(netlist), "--csv", str(csv), "--no-progress"]
    if plugin is not None:
        command += ["--plugin", str(plugin)]
    for name, value in params.items():
        command += ["-p", f"{name}={format_value(value)}"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return Completed(done.returncode, done.stdout, done.stderr, csv if csv.exists() else None)


def format_value(value) -> str:
    """A parameter value as quorvel-sim reads it: numbers at full precision,
    anything else (an expression of constants) as written."""
    if isinstance(value, bool):
        raise TypeError("a parameter value is a number or an expression, not a bool")
    if isinstance(value, int) or (hasattr(value, "dtype") and getattr(value.dtype, "kind", "") in "iu"):
        return str(int(value))
    try:
        return repr(float(value))
    except (TypeError, ValueError):
        return str(value)
