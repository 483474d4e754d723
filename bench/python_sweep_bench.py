"""What a sweep on Dask costs on top of quorvel-sim, and what a second worker
gives.

For runs of a few lengths of the motor of examples/motor_map.cir it times N
runs each way, on this machine:

  direct     quorvel-sim started N times in a row, writing its CSV: the
             runs' own cost, process start included
  run        quorvel.run N times in a row: direct plus reading the CSV and
             the summary into a Result
  1 worker   quorvel.sweep of the N points on a LocalCluster of one worker
             process: run plus Dask's scheduling and the results' transfer
  2 workers  the same on two worker processes

and prints per run: the Dask overhead (1 worker - run) and all that the
sweep adds (1 worker - direct), each also as a share of direct, and the
throughput of two workers against one. The four are timed in turn, several
rounds, and the fastest round of each counts: other processes load a shared
machine, and a round they slowed says nothing about the sweep. Compare the
ratios of one invocation, not times across invocations.

    PYTHONPATH=python /usr/bin/python3 bench/python_sweep_bench.py [--runs 20] [--rounds 3] [--tstop 0.1 0.4 1.0]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import quorvel  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402

NETLIST = ROOT / "examples" / "motor_map.cir"


def timed(work) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tstop", type=float, nargs="+", default=[0.1, 0.4, 1.0], help="simulated seconds")
    args = parser.parse_args()
    simulator = quorvel.find_simulator()
    os.environ.setdefault("QUORVEL_SIM", simulator)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"), os.environ.get("PYTHONPATH")]))

    clusters = {n: LocalCluster(n_workers=n, threads_per_worker=1, dashboard_address=None) for n in (1, 2)}
    clients = {n: Client(cluster) for n, cluster in clusters.items()}
    n = args.runs
    print(f"{n} runs of {NETLIST.name} each way; times per run in ms")
    print(f"{'TSTOP':>6} {'own':>7} {'direct':>7} {'run':>7} {'1 worker':>9} {'2 workers':>9}"
          f" {'Dask':>7} {'Dask %':>7} {'sweep %':>8} {'2 vs 1':>7}")
    with tempfile.TemporaryDirectory() as scratch:
        for tstop in args.tstop:
            params = {"TSTOP": tstop, "TL": 2}
            command = [simulator, "run", str(NETLIST), "--csv", os.path.join(scratch, "run.csv"), "--no-progress",
                       "-p", f"TSTOP={tstop}", "-p", "TL=2"]
            grid = {"TSTOP": [tstop] * n, "TL": [2]}
            for client in clients.values():  # workers warm: modules imported, bundle written
                quorvel.sweep(NETLIST, {"TSTOP": [tstop] * 2, "TL": [2]}, client, progress=False)
            own = quorvel.run(NETLIST, params).summary["wall_time"]
            ways = [lambda: [subprocess.run(command, capture_output=True, check=True) for _ in range(n)],
                    lambda: [quorvel.run(NETLIST, params) for _ in range(n)],
                    lambda: quorvel.sweep(NETLIST, grid, clients[1], progress=False),
                    lambda: quorvel.sweep(NETLIST, grid, clients[2], progress=False)]
            rounds = [[timed(way) for way in ways] for _ in range(args.rounds)]
            direct, single, one, two = (min(times) for times in zip(*rounds))
            ms = lambda seconds: 1e3 * seconds / n  # noqa: E731
            print(f"{tstop:6.2f} {1e3 * own:7.1f} {ms(direct):7.1f} {ms(single):7.1f} {ms(one):9.1f} {ms(two):9.1f}"
                  f" {ms(one - single):7.1f} {100 * (one - single) / direct:6.1f}% {100 * (one - direct) / direct:7.1f}%"
                  f" {one / two:7.2f}")
    for n, client in clients.items():
        client.close()
        clusters[n].close()


if __name__ == "__main__":
    main()
