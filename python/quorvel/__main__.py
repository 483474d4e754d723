"""quorvel sweep NETLIST --grid grid.csv [--scheduler tcp://host:8786] -o results.csv
quorvel fra NETLIST --injection V --input S1 --output S2 --decades 10 10k 40 --amplitude A --csv fra.csv
(or python -m quorvel ...)

Writes the long table of every run's signals to -o (.csv, or .parquet where
pyarrow or fastparquet is installed) and the table of runs beside it
(NAME.runs.csv). Exit code 0 when every run finished, 1 when some failed,
2 for a mistake on the command line.
"""
from __future__ import annotations

import argparse
import importlib.util
import sys
from collections.abc import Sequence
from pathlib import Path

import pandas as pd

from . import frequency_responses
from .simulator import first_error
from .sweeps import local_cluster, sweep


def parquet_engine() -> str | None:
    """The parquet writer pandas can use here.

    Returns
    -------
    str or None
        "pyarrow" or "fastparquet", whichever is installed first; None for
        neither.
    """
    for engine in ("pyarrow", "fastparquet"):
        if importlib.util.find_spec(engine) is not None:
            return engine
    return None


def _values(text: str) -> tuple[str, list[str]]:
    name, _, values = text.partition("=")
    if not name or not values:
        raise argparse.ArgumentTypeError(f"expected NAME=v1,v2,...: {text}")
    return name, values.split(",")


def _write(frame: pd.DataFrame, path: Path) -> None:
    if path.suffix == ".parquet":
        frame.to_parquet(path, engine=parquet_engine())
    else:
        frame.to_csv(path, index=False)


def _with_units(data: pd.DataFrame) -> pd.DataFrame:
    """Column titles as quorvel-sim writes them, "name [unit]"."""
    units = data.attrs.get("units", {})
    return data.rename(columns={c: f"{c} [{units[c]}]" for c in data.columns if units.get(c)})


def main(argv: Sequence[str] | None = None) -> int:
    """``quorvel sweep ...`` (or ``python -m quorvel sweep ...``).

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name (default: sys.argv[1:]).

    Returns
    -------
    int
        0 when every run finished, 1 when some failed; a mistake on the
        command line exits with 2 (argparse's SystemExit).
    """
    parser = argparse.ArgumentParser(prog="quorvel", description="Quorvel studies on a Dask cluster")
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("sweep", help="run a netlist at every point of a grid")
    command.add_argument("netlist")
    grid = command.add_mutually_exclusive_group(required=True)
    grid.add_argument("--grid", type=Path, help="CSV of points: one column per .param name, one row per run")
    grid.add_argument("--values", type=_values, action="append", metavar="NAME=v1,v2,...",
                      help="values of one .param; several --values give their product")
    command.add_argument("--scheduler", help="address of a Dask scheduler (default: a local cluster)")
    command.add_argument("--workers", type=int, help="worker processes of the local cluster (default: all cores)")
    command.add_argument("-o", "--output", type=Path, required=True, help="results.csv or results.parquet")
    command.add_argument("--runs", type=Path, help="table of runs (default: OUTPUT's name with .runs.csv)")
    command.add_argument("--save", nargs="+", metavar="SIGNAL", help="signals in place of the netlist's .save")
    command.add_argument("--simulator", help="quorvel-sim on the workers (default: QUORVEL_SIM, then PATH)")
    command.add_argument("--plugin", help="library for model QUORVEL, shipped to the workers")
    command.add_argument("--no-waveforms", action="store_true", help="write only the table of runs")
    command.add_argument("--per-task", type=int, metavar="N",
                         help="runs per Dask task (default: from the runs and the cluster's threads)")
    command.add_argument("--no-progress", action="store_true")
    frequency_responses.add_command(commands)
    args = parser.parse_args(argv)
    if args.command == "fra":
        return frequency_responses.command(args, parser)

    if args.per_task is not None and args.per_task < 1:
        parser.error("--per-task is a number of runs, 1 or more")
    if args.output.suffix not in (".csv", ".parquet"):
        parser.error("the output is a .csv or a .parquet file")
    if args.output.suffix == ".parquet" and parquet_engine() is None:
        parser.error("writing parquet needs pyarrow or fastparquet, and neither is installed; write .csv")
    points = pd.read_csv(args.grid) if args.grid else {name: values for name, values in args.values}
    if isinstance(points, dict):
        points = {name: [_number(v) for v in values] for name, values in points.items()}

    client = args.scheduler
    if client is None and args.workers:
        client = local_cluster(args.workers)
    result = sweep(args.netlist, points, client, save=args.save, simulator=args.simulator, plugin=args.plugin,
                   waveforms=not args.no_waveforms, progress=False if args.no_progress else None,
                   per_task=args.per_task)

    runs_path = args.runs or args.output.with_suffix(".runs.csv")
    if not args.no_waveforms:
        _write(_with_units(result.data), args.output)
    result.runs.to_csv(runs_path, index=False)
    failed = result.runs[~result.runs["ok"]]
    for _, run in failed.iterrows():
        print(f"run {run['run']} failed (exit code {run['exit_code']}): {first_error(str(run['error']))}", file=sys.stderr)
    print(f"{len(result.runs) - len(failed)} of {len(result.runs)} runs finished; "
          f"{'' if args.no_waveforms else f'{args.output}, '}{runs_path}")
    return 1 if len(failed) else 0


def _number(text: str):
    try:
        return float(text)
    except ValueError:
        return text.strip()


if __name__ == "__main__":
    sys.exit(main())
