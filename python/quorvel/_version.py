"""The package's version: that of the installed distribution, whose metadata
the build took from the repository's VERSION file; for a checkout used
without installing (PYTHONPATH), that file itself."""
from __future__ import annotations

from importlib import metadata
from pathlib import Path


def _version() -> str:
    try:
        return metadata.version("quorvel")
    except metadata.PackageNotFoundError:
        pass
    try:
        return (Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()
    except OSError:
        return "0+unknown"


version = _version()
