"""The package builds only with the pybind11 releases it was checked with:
the build requirement and the build's own check name the same range."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def _checked_range():
    text = (ROOT / "CMakeLists.txt").read_text()
    low = re.search(r"set\(QUVO_PYBIND11_CHECKED_MIN ([\d.]+)\)", text).group(1)
    high = re.search(r"set\(QUVO_PYBIND11_CHECKED_MAX ([\d.]+)\)", text).group(1)
    return low, high


def test_build_requirement_is_the_checked_range():
    pyproject = (ROOT / "pyproject.toml").read_text()
    requires = re.search(r"^requires = \[(.*)\]$", pyproject, re.M).group(1)
    pins = re.findall(r'"pybind11([^"]*)"', requires)
    low, high = _checked_range()
    expected = f"=={low}" if low == high else f">={low},<={high}"
    assert pins == [expected]

