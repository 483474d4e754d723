"""What a sweep on Dask costs on top of quorvel-sim's own runs, and what a
second worker gives.

For runs of a few lengths (TSTOP) of the motor of examples/motor_map.cir it
makes N runs each way, on this machine:

  direct     quorvel-sim started N times in a row, writing its CSV: the
             runs' own cost, process start included
  run        quorvel.run N times in a row: direct plus reading the CSV and
             the summary into a Result
  1 worker   quorvel.sweep of the N points on the cluster sweep() starts
             when given no client (quorvel.sweeps.local_cluster), of one
             worker process
  no waves   the same with waveforms=False: the signals stay on the worker
  Dask's     the same as 1 worker on a LocalCluster with Dask's own settings,
             as a cluster the caller starts and passes runs
  2 workers  the same as 1 worker on two worker processes

Each way is measured in CPU time, of this process (client, scheduler and
nannies live here) and of the worker processes with the quorvel-sim
processes they ran, and in wall time. CPU time is what a loaded machine
distorts least. The overhead of a sweep is its CPU time per run beyond
direct, as a share of direct. Its Dask part is the Python CPU time of the
sweep (client, scheduler, nannies and workers, without the quorvel-sim
processes) beyond that of quorvel.run (which starts quorvel-sim and reads
the CSV), as a share of direct: taken apart from the quorvel-sim processes,
it does not move with their scatter, which on a virtual machine is as large
as the Dask part itself. "own" is the solver's wall time that quorvel-sim
reports for one run: the goal of a Dask part below 10 % is set for runs of
0.1 s and more. The throughput of two workers against one is a ratio of
wall times and needs two idle cores.

Only one cluster is up at a time, so that no idle cluster's periodic work
counts. The ways are timed in turn for several rounds, and the fastest
round of each counts. The last table splits the CPU time of a sweep on one
worker: this process, the worker's Python, and the quorvel-sim processes.

    PYTHONPATH=python /usr/bin/python3 bench/python_sweep_bench.py [--runs 16] [--rounds 3] [--tstop 0.5 2.5 5]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import psutil

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import quorvel  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402
from quorvel.sweeps import local_cluster  # noqa: E402

NETLIST = ROOT / "examples" / "motor_map.cir"
WAYS = ["direct", "run", "1 worker", "no waves", "Dask's", "2 workers"]
# Tasks that only wait as long as a direct run takes, on the clusters of
# 1 worker and Dask's: what Dask itself costs per task, periodic work
# included, without quorvel-sim or a CSV.
WAITS = {"1 worker": "waits", "Dask's": "Dask's waits"}


def cpu_seconds(process: psutil.Process) -> tuple:
    """CPU time of a process, and of its children that have ended."""
    times = process.cpu_times()
    return times.user + times.system, times.children_user + times.children_system


def measure(work, processes) -> tuple:
    """Wall seconds of `work`, and CPU seconds of each process (itself, its
    ended children)."""
    before, wall = [cpu_seconds(p) for p in processes], time.perf_counter()
    work()
    wall = time.perf_counter() - wall
    return wall, [tuple(b - a for a, b in zip(old, cpu_seconds(p))) for old, p in zip(before, processes)]


def dask_defaults_cluster(n_workers: int) -> LocalCluster:
    """A LocalCluster as a caller would start one. Its nanny puts Dask's
    MALLOC_TRIM_THRESHOLD_ into this process's environment, where the other
    ways' processes would inherit it: the environment is restored."""
    environment = dict(os.environ)
    cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, dashboard_address=None)
    os.environ.clear()
    os.environ.update(environment)
    return cluster


def sweeping(client, grid, waveforms=True):
    def work():
        _, runs = quorvel.sweep(NETLIST, grid, client, progress=False, waveforms=waveforms)
        assert runs["ok"].all(), runs.loc[~runs["ok"], "error"].iloc[0]
    return work


def wait(seconds: float) -> dict:
    time.sleep(seconds)
    return {"ok": True}


def waiting(client, seconds: float, n: int):
    return lambda: client.gather(client.map(wait, [seconds] * n, pure=False))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tstop", type=float, nargs="+", default=[0.5, 2.5, 5.0], help="simulated seconds")
    args = parser.parse_args()
    simulator = quorvel.find_simulator()
    os.environ.setdefault("QUORVEL_SIM", simulator)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), os.environ.get("PYTHONPATH")]))
    here = psutil.Process()
    n = args.runs
    own = {tstop: min(quorvel.run(NETLIST, {"TSTOP": tstop, "TL": 2}).summary["wall_time"] for _ in range(3))
           for tstop in args.tstop}
    # timings[tstop][way]: (wall, [(self, children) CPU per process]) of every round
    timings = {tstop: {way: [] for way in WAYS + list(WAITS.values())} for tstop in args.tstop}

    with tempfile.TemporaryDirectory() as scratch:
        for _ in range(args.rounds):
            for tstop in args.tstop:
                command = [simulator, "run", str(NETLIST), "--csv", os.path.join(scratch, "run.csv"), "--no-progress",
                           "-p", f"TSTOP={tstop}", "-p", "TL=2"]
                timings[tstop]["direct"].append(measure(
                    lambda: [subprocess.run(command, capture_output=True, check=True) for _ in range(n)], [here]))
                timings[tstop]["run"].append(measure(
                    lambda: [quorvel.run(NETLIST, {"TSTOP": tstop, "TL": 2}) for _ in range(n)], [here]))
            for ways, start in ((["1 worker", "no waves"], lambda: local_cluster(1)),
                                (["Dask's"], lambda: dask_defaults_cluster(1)),
                                (["2 workers"], lambda: local_cluster(2))):
                with start() as cluster, Client(cluster) as client:
                    watched = [here] + [psutil.Process(nanny.process.process.pid) for nanny in cluster.workers.values()]
                    sweeping(client, {"TSTOP": [0.1] * 4, "TL": [2]})()  # workers warm: modules imported, bundle written
                    for tstop in args.tstop:
                        grid = {"TSTOP": [tstop] * n, "TL": [2]}
                        for way in ways:
                            work = sweeping(client, grid, waveforms=way != "no waves")
                            timings[tstop][way].append(measure(work, watched))
                            if way in WAITS:
                                seconds = timings[tstop]["direct"][-1][0] / n
                                timings[tstop][WAITS[way]].append(measure(waiting(client, seconds, n), watched))

    def fastest(rounds):
        """Per run: the least wall time, the least CPU time and that round's
        CPU time per process."""
        _, processes = min(rounds, key=lambda r: sum(map(sum, r[1])))
        wall = min(w for w, _ in rounds)
        return wall / n, sum(map(sum, processes)) / n, [[c / n for c in p] for p in processes]

    def python_cpu(way):
        """Per run: CPU time of this process and the workers' own, without
        their ended children (the quorvel-sim processes of run and of the
        workers)."""
        return sum(own for own, _ in way[2])

    print(f"{n} runs of {NETLIST.name} each way, fastest of {args.rounds} rounds; per run: CPU ms (wall ms)")
    print(f"{'TSTOP':>6} {'own':>6} " + " ".join(f"{way:>13}" for way in WAYS))
    best = {tstop: {way: fastest(rounds) for way, rounds in ways.items()} for tstop, ways in timings.items()}
    for tstop, ways in best.items():
        cells = " ".join(f"{1e3 * ways[way][1]:5.1f} ({1e3 * ways[way][0]:5.1f})" for way in WAYS)
        print(f"{tstop:6.2f} {1e3 * own[tstop]:6.1f} {cells}")

    print("\nCPU time per run beyond direct, as a share of direct: the sweep's overhead, and its Dask part"
          " (Python CPU beyond run's);\n2 vs 1: wall time of 1 worker over that of 2 workers")
    print("{:>6} {:>6} {:>7} {:>9} {:>7} {:>9} {:>7} {:>9} {:>7} {:>7}".format(
        "TSTOP", "own", "run", "1 worker", "Dask", "no waves", "Dask", "Dask's", "Dask", "2 vs 1"))
    for tstop, ways in best.items():
        direct, single = ways["direct"][1], ways["run"][1]
        cells = []
        for way in ("1 worker", "no waves", "Dask's"):
            dask = python_cpu(ways[way]) - python_cpu(ways["run"])
            cells += [f"{100 * (ways[way][1] - direct) / direct:8.1f}%", f"{100 * dask / direct:6.1f}%"]
        print(f"{tstop:6.2f} {1e3 * own[tstop]:6.1f} {100 * (single - direct) / direct:6.1f}% {' '.join(cells)}"
              f" {ways['1 worker'][0] / ways['2 workers'][0]:7.2f}")

    print("\nCPU ms per run of a sweep on one worker: this process (client, scheduler, nanny), the worker's Python"
          " and quorvel-sim;\nwaits: the same for a task that only sleeps as long as a direct run takes")
    print("{:>6} {:>9} {:>7} {:>7} {:>7} {:>7} {:>9} {:>7} {:>7}".format(
        "TSTOP", "cluster", "direct", "this", "worker", "sim", "waits", "this", "worker"))
    for tstop, ways in best.items():
        for way, waits in WAITS.items():
            (this, worker), (wait_this, wait_worker) = ways[way][2], ways[waits][2]
            print(f"{tstop:6.2f} {way:>9} {1e3 * ways['direct'][1]:7.1f} {1e3 * sum(this):7.1f} {1e3 * worker[0]:7.1f}"
                  f" {1e3 * worker[1]:7.1f} {1e3 * ways[waits][1]:9.1f} {1e3 * sum(wait_this):7.1f}"
                  f" {1e3 * sum(wait_worker):7.1f}")


if __name__ == "__main__":
    main()
