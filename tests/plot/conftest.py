"""Options and fixtures of kovrin-plot's tests.

    python3 -m pytest -q -p no:cacheprovider tests/plot \
        [--kovrin-plot PATH] [--golden GOLDEN_KOVRIN_DIR]

--kovrin-plot is the program under test (by default plot/kovrin-plot of
this tree); the tests that draw in-process import the package it runs
(beside it, or in ../share/kovrin/python once installed).
"""

import importlib
import json
import subprocess
import sys
from pathlib import Path
from types import ModuleType
from typing import Any, Callable

import pytest

sys.dont_write_bytecode = True  # no byte code left in the source tree

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--kovrin-plot", default=str(REPO / "plot" / "kovrin-plot"), help="the kovrin-plot to test")
    parser.addoption("--golden", default=str(REPO / "tests" / "golden-kovrin"),
                     help="kovrin's golden outputs (tests/golden-kovrin)")


@pytest.fixture(scope="session")
def plot(request: pytest.FixtureRequest) -> Path:
    return Path(request.config.getoption("--kovrin-plot")).resolve()


@pytest.fixture(scope="session")
def golden(request: pytest.FixtureRequest) -> Path:
    return Path(request.config.getoption("--golden")).resolve()


@pytest.fixture(scope="session")
def package(plot: Path) -> ModuleType:
    """The kovrin_plot package the program under test runs."""
    for place in (plot.parent, plot.parent.parent / "share" / "kovrin" / "python"):
        if (place / "kovrin_plot").is_dir():
            sys.path.insert(0, str(place))
            return importlib.import_module("kovrin_plot")
    pytest.fail(f"no kovrin_plot package beside {plot}")


@pytest.fixture
def run(plot: Path) -> Callable[..., subprocess.CompletedProcess[bytes]]:
    """kovrin-plot with these arguments (and this standard input)."""
    def run(*args: Any, stdin: bytes | None = None) -> subprocess.CompletedProcess[bytes]:
        return subprocess.run([str(plot), *map(str, args)], input=stdin, capture_output=True, timeout=120)
    return run


@pytest.fixture(scope="session")
def answers() -> dict[str, Any]:
    """survey-answers.json: three trains with -x names; the bottleneck and the
    edge analysis agree on hop 4."""
    doc: dict[str, Any] = json.loads((HERE / "survey-answers.json").read_text())
    return doc

