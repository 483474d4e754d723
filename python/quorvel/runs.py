"""One simulation: the netlist prepared and packed on the caller's side, run
wherever the packed netlist is sent."""
from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path

from .netlist import TEXT_NETLIST, Bundle, edit, pack
from .result import Result
from .simulator import SimulationError, execute, find_simulator


def is_netlist_text(netlist) -> bool:
    return isinstance(netlist, str) and "\n" in netlist


def prepare(netlist, save=None, options=None, plugin=None) -> Bundle:
    """The netlist (a path or the text of a netlist) with the .save and
    .options a call asks for, packed with the files it reads. A netlist given
    as text stands for netlist.cir in the current folder: its .include and
    .plugin paths are relative to that folder."""
    if is_netlist_text(netlist):
        path, text = Path.cwd() / TEXT_NETLIST, netlist
    else:
        path = Path(netlist)
        text = path.read_text() if (save is not None or options) else None
    if text is not None:
        text = edit(text, save=save, options=options)
    return pack(path, text=text, plugin=plugin)


# A run's scratch folder is named after the process that made it, so that
# a process started later can tell the folders of one that was killed
# (a Dask worker that got SIGKILL cannot remove its own).
_SCRATCH_PREFIX = "quorvel-run-"
_orphans_removed = False


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_orphaned_scratch() -> None:
    """Removes, once per process, the run scratch folders of processes that
    no longer exist."""
    global _orphans_removed
    if _orphans_removed:
        return
    _orphans_removed = True
    for folder in Path(tempfile.gettempdir()).glob(f"{_SCRATCH_PREFIX}*-*"):
        owner = folder.name[len(_SCRATCH_PREFIX):].split("-", 1)[0]
        if owner.isdigit() and not _alive(int(owner)):
            shutil.rmtree(folder, ignore_errors=True)


def run_bundle(bundle: Bundle, params=None, simulator=None, timeout=None, stop_when=None) -> Result:
    """Runs a packed netlist on this machine; raises SimulationError
    (SimulationTimeout after the timeout) or RunCalledOff (stop_when)."""
    params = dict(params or {})
    root = bundle.materialize()
    executable = find_simulator(simulator)
    remove_orphaned_scratch()
    with tempfile.TemporaryDirectory(prefix=f"{_SCRATCH_PREFIX}{os.getpid()}-") as scratch:
        csv = Path(scratch) / "signals.csv"
        done = execute(executable, root / bundle.netlist, csv, params,
                       root / bundle.plugin if bundle.plugin else None, timeout, stop_when)
        stdout, stderr = bundle.to_user(done.stdout, root), bundle.to_user(done.stderr, root)
        result = None
        if done.csv is not None and os.path.getsize(done.csv) > 0:
            result = Result.from_output(done.csv, stdout, stderr, params)
    if done.exit_code != 0 or result is None:
        raise SimulationError(done.exit_code, stderr or stdout, result, params)
    return result


def run(netlist, params=None, save=None, options=None, *, simulator=None, plugin=None,
        timeout=None) -> Result:
    """Runs one transient simulation and returns its Result.

    netlist    a path, or the text of a netlist (anything with a newline)
    params     {NAME: value}: values in place of the netlist's .param NAME
    save       signal names in place of the netlist's .save lines
    options    {name: value} for .options (reltol, abstol, hmin, method, ...)
    simulator  quorvel-sim to run (default: QUORVEL_SIM, then PATH)
    plugin     library for model QUORVEL (default: quorvel-sim's own)
    timeout    seconds before the run is stopped: quorvel-sim and the runs of
               its .step sweep are stopped, their scratch files removed, and
               SimulationTimeout (a SimulationError) is raised

    A run that does not reach TSTOP raises SimulationError with quorvel-sim's
    exit code, its message and the netlist places it named.
    """
    return run_bundle(prepare(netlist, save, options, plugin), params, simulator, timeout)
