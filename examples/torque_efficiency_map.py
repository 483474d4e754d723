"""Steady-state torque and efficiency of the motor of motor_map.cir over a
grid of supply frequency and load torque, each operating point one run of a
sweep on a local Dask cluster (or on the cluster at --scheduler). Draws both
maps into one picture.

    PYTHONPATH=python /usr/bin/python3 examples/torque_efficiency_map.py [-o map.png] [--scheduler ADDR]
"""
import argparse
import itertools
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import quorvel  # noqa: E402

NETLIST = Path(__file__).with_name("motor_map.cir")
FREQUENCIES = np.arange(5.0, 55.0, 5.0)  # Hz
LOADS = np.arange(0.5, 6.5, 0.5)  # Nm
POLE_PAIRS = 2
PERIODS = 2  # of the supply, at the end of the run, that the means are taken over
SETTLING = 0.3  # s, for the load ramp and the swing of the load angle


def steady_state(result) -> dict:
    """Means over the last PERIODS supply periods: the machine's torque MI
    (Nm), the electrical power drawn from the supply and the mechanical
    power given to the load (W). A rotor that is not at synchronous speed
    has pulled out and has no operating point."""
    f, load, p = result.params["F"], result.params["TL"], result.params["P"]
    t = result.index.to_numpy()
    window = t >= t[-1] - PERIODS / f
    span = t[window][-1] - t[window][0]
    mean = lambda v: np.trapz(np.asarray(v)[window], t[window]) / span  # noqa: E731
    speed = mean(result["XM.OMEGA"])
    supplied = -sum(mean(result[f"V({ph})"] * result[f"I(V{ph})"]) for ph in "ABC")
    synchronous = abs(speed - 2 * np.pi * f / p) < 1e-3 * 2 * np.pi * f / p
    if not synchronous:
        return {"speed": speed, "torque": np.nan, "efficiency": np.nan}
    return {"speed": speed, "torque": mean(result["XM.MI"]), "efficiency": load * speed / supplied}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-o", "--output", default="torque_efficiency_map.png")
    parser.add_argument("--scheduler", help="address of a Dask scheduler (default: a local cluster)")
    args = parser.parse_args()

    # Points as a table: each run lasts as long as its frequency needs.
    grid = pd.DataFrame(list(itertools.product(FREQUENCIES, LOADS)), columns=["F", "TL"])
    grid["TSTOP"] = SETTLING + PERIODS / grid["F"]
    grid["P"] = POLE_PAIRS
    _, runs = quorvel.sweep(NETLIST, grid, args.scheduler, measure=steady_state, waveforms=False, progress=True)
    failed = runs[~runs["ok"]]
    if len(failed):
        print(failed[["F", "TL", "error"]].to_string())

    torque = runs.pivot(index="TL", columns="F", values="torque")
    efficiency = runs.pivot(index="TL", columns="F", values="efficiency")
    figure, axes = plt.subplots(1, 2, figsize=(11, 4.5), sharey=True, constrained_layout=True)
    panels = [(torque, "steady-state torque MI [Nm]", "viridis"), (efficiency * 100, "efficiency [%]", "magma")]
    for axis, (table, title, colours) in zip(axes, panels):
        mesh = axis.pcolormesh(table.columns, table.index, table.to_numpy(), shading="nearest", cmap=colours)
        figure.colorbar(mesh, ax=axis)
        pulled_out = np.isnan(table.to_numpy())
        f, load = np.meshgrid(table.columns, table.index)
        axis.scatter(f[pulled_out], load[pulled_out], marker="x", color="grey", label="pulled out")
        axis.set_title(title)
        axis.set_xlabel("supply frequency F [Hz]")
    axes[0].set_ylabel("load torque TL [Nm]")
    axes[0].legend(loc="upper left")
    figure.suptitle(f"{NETLIST.name}: V/f supply, {len(runs)} runs")
    figure.savefig(args.output, dpi=110)
    print(f"{args.output}: {int(runs['ok'].sum())} of {len(runs)} runs, "
          f"{int(np.isnan(runs['torque']).sum())} pulled out")


if __name__ == "__main__":
    main()
