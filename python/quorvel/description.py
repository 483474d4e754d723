"""A plug-in's pins, parameters and outputs, read from ``quorvel-sim describe``."""
from __future__ import annotations

import os
import re
import subprocess
from typing import NamedTuple

import pandas as pd

from .simulator import SimulationError, find_simulator

# A unit in a description: the text between the last brackets, "[Nms/rad]".
_UNIT = re.compile(r"\[([^\]]*)\][^\[]*$")


class Description(NamedTuple):
    """A plug-in as ``quorvel-sim describe`` lists it."""
    library: str
    pins: pd.DataFrame  # pin, nature, "value, flow" (units), description; in the order of an instance line's nodes
    parameters: pd.DataFrame  # parameter, default, unit, description
    outputs: pd.DataFrame  # output, unit, description


def _table(lines: list[str]) -> pd.DataFrame:
    """A table as describe prints it: a header row, a rule of dashes whose
    runs mark the columns, then rows."""
    header, rule, *rows = lines
    starts = [m.start() for m in re.finditer(r"-+", rule)]
    bounds = list(zip(starts, starts[1:] + [None]))
    cells = lambda line: [line[a:b].strip() for a, b in bounds]  # noqa: E731
    frame = pd.DataFrame([cells(row) for row in rows], columns=cells(header))
    return frame.drop(columns="#")


def parse_description(text: str) -> Description:
    """The tables of ``quorvel-sim describe``'s output.

    Parameters
    ----------
    text : str
        What describe printed.

    Returns
    -------
    Description
        The parameters with their defaults as numbers and their units taken
        from the last brackets of the description.
    """
    blocks = [block.splitlines() for block in text.strip().split("\n\n")]
    library = blocks[0][0].removeprefix("plug-in ").strip()
    tables = {block[0].split(" ", 1)[0]: _table(block[1:]) for block in blocks[1:]}
    parameters = tables["Parameters"]
    parameters["default"] = pd.to_numeric(parameters["default"], errors="coerce")
    # quorvel-sim prints the unit column itself; an older one left it to the description.
    if "unit" not in parameters:
        units = parameters["description"].map(lambda d: (_UNIT.search(d) or [None, ""])[1])
        parameters.insert(2, "unit", units)
    return Description(library, tables["Pins"], parameters, tables["Outputs"])


def describe(plugin: str | os.PathLike | None = None, *, simulator: str | os.PathLike | None = None) -> Description:
    """Pins, parameters and outputs of a plug-in, as DataFrames.

    Parameters
    ----------
    plugin : str or os.PathLike, optional
        The library (default: the one quorvel-sim loads for QUORVEL).
    simulator : str or os.PathLike, optional
        quorvel-sim to ask (default: QUORVEL_SIM, then PATH).

    Returns
    -------
    Description
        ``library``; ``pins`` (pin, nature, description) in the order of an
        instance line's nodes; ``parameters`` (parameter, default, unit,
        description); ``outputs`` (output, unit, description).

    Raises
    ------
    SimulationError
        quorvel-sim could not load or describe the library.
    SimulatorNotFound
        No quorvel-sim to ask.
    """
    command = [find_simulator(simulator), "describe"] + ([str(plugin)] if plugin is not None else [])
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SimulationError(done.returncode, done.stderr)
    return parse_description(done.stdout)
