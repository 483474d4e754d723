"""Frequency responses measured by injection, each frequency one task on a
local Dask cluster (or on the cluster at --scheduler):

- the loop gain of the q-current loop of the averaged drive
  (current_loop_averaged.cir) over three decades and of the switched drive
  (current_loop_switched.cir) up to a tenth of its 10 kHz carrier, with
  their crossover and margins, into current_loop_bode.png;
- the impedance of the machine at standstill in d and q
  (standstill_impedance.cir) against R1 + jwL, into
  standstill_impedance.png.

    PYTHONPATH=python /usr/bin/python3 examples/frequency_response.py [--scheduler ADDR]
"""
import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import quorvel  # noqa: E402

HERE = Path(__file__).parent
# The operating point is reached 20 ms after the start (the current loops
# settle within a few ms); the electrical frequency is 50 Hz. The switched
# drive's windows agree to the timing of its switching edges, which the
# solver places within its tolerances, hence its looser settle.
LOOP = dict(injection="VINJ", input="V(IQM)", output="V(IQM0)", kind="loop", amplitude=0.5, start=20e-3)
R1, LD, LQ = 0.5, 4e-3, 6e-3


def current_loop(client) -> None:
    averaged = quorvel.frequency_response(HERE / "current_loop_averaged.cir", frequencies=np.logspace(1, 4, 19),
                                          client=client, **LOOP)
    switched = quorvel.frequency_response(HERE / "current_loop_switched.cir",
                                          frequencies=[20, 50, 100, 150, 200, 300, 500, 700, 1000],
                                          excitations=[50, 10e3], settle=1e-2, client=client, **LOOP)
    averaged.attrs["label"] = "averaged inverter"
    for label, data in (("averaged", averaged), ("switched", switched)):
        m = quorvel.margins(data)
        print(f"{label}: gain crossover {m.crossover:.4g} Hz, phase margin {m.phase_margin:.3g} deg, "
              f"{int(data['settled'].sum())} of {len(data)} points settled")
    quorvel.bode_plot(averaged, HERE / "current_loop_bode.png", others={"switched, 10 kHz PWM": switched},
                      title="q-current loop gain -V(IQM0)/V(IQM)")


def standstill(client) -> None:
    frequencies = np.logspace(0, 4, 13)
    figure, (gain, phase) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    dense = np.logspace(0, 4, 200)
    for axis, inductance in (("D", LD), ("Q", LQ)):
        data = quorvel.frequency_response(HERE / "standstill_impedance.cir", f"V{axis}", f"XM.I1{axis}",
                                          f"V({axis})", frequencies, amplitude=1.0, kind="transfer",
                                          client=client)
        exact = R1 + 2j * np.pi * dense * inductance
        line, = gain.loglog(dense, np.abs(exact), "-", linewidth=0.8, label=f"{axis}: R1 + jωL1{axis}")
        gain.loglog(data.index, data["magnitude"], "o", color=line.get_color(), label=f"{axis}: measured")
        phase.semilogx(dense, np.degrees(np.angle(exact)), "-", linewidth=0.8, color=line.get_color())
        phase.semilogx(data.index, data["phase"], "o", color=line.get_color())
        closed = R1 + 2j * np.pi * data.index.to_numpy() * inductance
        print(f"{axis}: largest error {np.max(np.abs(data['ratio'] / closed - 1)):.2g} relative")
    gain.set_ylabel("|Z| [Ω]")
    phase.set_ylabel("phase [°]")
    phase.set_xlabel("frequency [Hz]")
    gain.set_title("machine at standstill: V/I in d and q")
    gain.legend()
    for axis in (gain, phase):
        axis.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(HERE / "standstill_impedance.png", dpi=100)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a Dask scheduler (default: a local cluster)")
    args = parser.parse_args()
    from dask.distributed import Client

    client = Client(args.scheduler) if args.scheduler else Client(quorvel.sweeps.local_cluster())
    try:
        current_loop(client)
        standstill(client)
    finally:
        cluster = client.cluster
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main()
