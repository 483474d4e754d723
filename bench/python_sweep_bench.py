"""What a sweep on Dask costs on top of quorvel-sim, and what a second worker
gives.

For runs of a few lengths of the motor of examples/motor_map.cir it makes N
runs each way, on this machine:

  direct     quorvel-sim started N times in a row, writing its CSV: the
             runs' own cost, process start included
  run        quorvel.run N times in a row: direct plus reading the CSV and
             the summary into a Result
  1 worker   quorvel.sweep of the N points on a LocalCluster of one worker
             process: run plus Dask's scheduling and the results' transfer
  no waves   the same with waveforms=False: the signals stay on the worker
  2 workers  the same as 1 worker on two worker processes

Each way is measured in CPU time, of this process (client, scheduler and
nannies live here) and of the worker processes with the quorvel-sim
processes they ran, and in wall time. CPU time is what a loaded machine
distorts least: the Dask overhead is the CPU time a sweep spends per run
beyond quorvel.run's, as a share of direct. The throughput of two workers
against one is a ratio of wall times and needs two idle cores. The ways are
timed in turn for several rounds, and the fastest round of each counts.

    PYTHONPATH=python /usr/bin/python3 bench/python_sweep_bench.py [--runs 20] [--rounds 3] [--tstop 0.1 0.4 1.0 3.0]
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

NETLIST = ROOT / "examples" / "motor_map.cir"


def cpu_seconds(processes) -> float:
    """CPU time of the processes and of their children that have ended."""
    total = 0.0
    for process in processes:
        times = process.cpu_times()
        total += times.user + times.system + times.children_user + times.children_system
    return total


def measure(work, processes) -> tuple:
    """(wall, CPU) seconds of `work`."""
    cpu, wall = cpu_seconds(processes), time.perf_counter()
    work()
    return time.perf_counter() - wall, cpu_seconds(processes) - cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tstop", type=float, nargs="+", default=[0.1, 0.4, 1.0, 3.0], help="simulated seconds")
    args = parser.parse_args()
    simulator = quorvel.find_simulator()
    os.environ.setdefault("QUORVEL_SIM", simulator)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), os.environ.get("PYTHONPATH")]))

    clusters = {n: LocalCluster(n_workers=n, threads_per_worker=1, dashboard_address=None) for n in (1, 2)}
    clients = {n: Client(cluster) for n, cluster in clusters.items()}
    here = psutil.Process()
    watched = {n: [here] + [psutil.Process(nanny.process.process.pid) for nanny in cluster.workers.values()]
               for n, cluster in clusters.items()}
    n = args.runs
    print(f"{n} runs of {NETLIST.name} each way; per run: CPU ms (wall ms)")
    print(f"{'TSTOP':>6} {'own':>6} {'direct':>13} {'run':>13} {'1 worker':>13} {'no waves':>13} {'2 workers':>13}"
          f" {'Dask CPU':>9} {'no waves':>9} {'2 vs 1':>7}")
    with tempfile.TemporaryDirectory() as scratch:
        for tstop in args.tstop:
            params = {"TSTOP": tstop, "TL": 2}
            command = [simulator, "run", str(NETLIST), "--csv", os.path.join(scratch, "run.csv"), "--no-progress",
                       "-p", f"TSTOP={tstop}", "-p", "TL=2"]
            grid = {"TSTOP": [tstop] * n, "TL": [2]}
            for client in clients.values():  # workers warm: modules imported, bundle written
                quorvel.sweep(NETLIST, {"TSTOP": [tstop] * 2, "TL": [2]}, client, progress=False)
            own = quorvel.run(NETLIST, params).summary["wall_time"]
            ways = [(lambda: [subprocess.run(command, capture_output=True, check=True) for _ in range(n)], [here]),
                    (lambda: [quorvel.run(NETLIST, params) for _ in range(n)], [here]),
                    (lambda: quorvel.sweep(NETLIST, grid, clients[1], progress=False), watched[1]),
                    (lambda: quorvel.sweep(NETLIST, grid, clients[1], progress=False, waveforms=False), watched[1]),
                    (lambda: quorvel.sweep(NETLIST, grid, clients[2], progress=False), watched[2])]
            rounds = [[measure(work, processes) for work, processes in ways] for _ in range(args.rounds)]
            walls = [min(r[k][0] for r in rounds) for k in range(len(ways))]
            cpus = [min(r[k][1] for r in rounds) for k in range(len(ways))]
            direct, single, one, bare, _ = cpus
            cells = " ".join(f"{1e3 * c / n:5.1f} ({1e3 * w / n:5.1f})" for c, w in zip(cpus, walls))
            print(f"{tstop:6.2f} {1e3 * own:6.1f} {cells} {100 * (one - single) / direct:8.1f}%"
                  f" {100 * (bare - single) / direct:8.1f}% {walls[2] / walls[4]:7.2f}")
    for n, client in clients.items():
        client.close()
        clusters[n].close()


if __name__ == "__main__":
    main()
