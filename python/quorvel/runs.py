"""One simulation: the netlist prepared and packed on the caller's side, run
wherever the packed netlist is sent."""
from __future__ import annotations

import os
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


def run_bundle(bundle: Bundle, params=None, simulator=None, timeout=None, stop_when=None) -> Result:
    """Runs a packed netlist on this machine; raises SimulationError
    (SimulationTimeout after the timeout) or RunCalledOff (stop_when)."""
    params = dict(params or {})
    root = bundle.materialize()
    executable = find_simulator(simulator)
    with tempfile.TemporaryDirectory(prefix="quorvel-run-") as scratch:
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
