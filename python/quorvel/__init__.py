"""Quorvel from Python: single runs of quorvel-sim read into pandas, and
sweeps of many runs on a Dask cluster.

    import quorvel
    result = quorvel.run("examples/generator_load.cir", params={"RL": 4})
    data, runs = quorvel.sweep("examples/generator_load.cir", {"RL": [2, 4, 8]})
"""
from ._version import version as __version__
from .description import Description, describe
from .frequency_responses import Margins, bode_plot, frequency_response, margins
from .result import Result
from .runs import run
from .simulator import NetlistLocation, SimulationError, SimulationTimeout, SimulatorNotFound, find_simulator
from .sweeps import SweepResult, grid_points, sweep

__all__ = ["Description", "NetlistLocation", "Result", "SimulationError", "SimulationTimeout",
           "SimulatorNotFound", "SweepResult",
           "describe", "find_simulator", "grid_points", "run", "sweep"]
__all__ += ["Margins", "bode_plot", "frequency_response", "margins"]
