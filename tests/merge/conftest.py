"""What the kovrin-merge tests share: the paths of the program, the golden
campaigns (tests/golden-kovrin) and the schemas, as options with the
source tree's for defaults; running the program; the golden campaign's
lines to build inputs from."""

import json
import os
import subprocess
import sys
from dataclasses import dataclass
from typing import Any, Callable, Optional

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("kovrin-merge")
    group.addoption("--kovrin-merge", default=os.path.join(REPO, "merge", "kovrin-merge"),
                    help="the kovrin-merge to test")
    group.addoption("--merge-golden", default=os.path.join(REPO, "tests", "golden-kovrin"),
                    help="the golden kovrin runs (tests/golden-kovrin)")
    group.addoption("--merge-schemas", default=os.path.join(REPO, "schema"), help="the JSON schemas")


@pytest.fixture(scope="session")
def merge_path(pytestconfig: pytest.Config) -> str:
    return os.path.abspath(pytestconfig.getoption("--kovrin-merge"))


@pytest.fixture(scope="session")
def golden(pytestconfig: pytest.Config) -> str:
    return os.path.abspath(pytestconfig.getoption("--merge-golden"))


@pytest.fixture(scope="session")
def schemas(pytestconfig: pytest.Config) -> str:
    return os.path.abspath(pytestconfig.getoption("--merge-schemas"))


@pytest.fixture(scope="session")
def fixtures() -> str:
    """tests/merge itself: summary.txt and as_table/."""
    return HERE


Run = Callable[..., "subprocess.CompletedProcess[str]"]


@pytest.fixture(scope="session")
def run(merge_path: str) -> Run:
    """kovrin-merge with these arguments; text in and out."""
    def run(*args: str, cwd: Optional[str] = None, env: Optional[dict[str, str]] = None,
            stdin: Optional[str] = None) -> "subprocess.CompletedProcess[str]":
        return subprocess.run([merge_path, *args], input=stdin, capture_output=True, text=True, timeout=60,
                              cwd=cwd, env={**os.environ, **env} if env else None)
    return run


@pytest.fixture(scope="session")
def km(merge_path: str) -> Any:
    """The package's table module, from beside the program tested (or
    where it is installed)."""
    here = os.path.dirname(os.path.realpath(merge_path))
    place = here if os.path.isdir(os.path.join(here, "kovrin_merge")) else \
        os.path.normpath(os.path.join(here, "..", "share", "kovrin", "python"))
    sys.path.insert(0, place)
    from kovrin_merge import as_table
    return as_table


def write(root: str, name: str, text: str | bytes) -> str:
    """Writes root/name (its folders made); its path."""
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)
    return path


@pytest.fixture
def put(tmp_path: Any) -> Callable[[str, str | bytes], str]:
    """Writes a file under the test's own directory; its path."""
    return lambda name, text: write(str(tmp_path), name, text)


def campaign_line(d: dict[str, Any], **change: Any) -> str:
    """A campaign line as kovrin writes it, with members changed."""
    return json.dumps({**d, **change}, separators=(",", ":")) + "\n"


@pytest.fixture(scope="session")
def line() -> Callable[..., str]:
    return campaign_line


@dataclass(frozen=True)
class Golden:
    """Two complete lines of the golden campaign (a and b, of different
    targets) and an incomplete one of the interrupted campaign."""
    a: dict[str, Any]
    b: dict[str, Any]
    stopped: dict[str, Any]


@pytest.fixture(scope="session")
def campaign(golden: str) -> Golden:
    with open(os.path.join(golden, "campaign", "stdout")) as f:
        complete = [json.loads(x) for x in f]
    with open(os.path.join(golden, "campaign-interrupted", "stdout")) as f:
        stopped = [d for d in map(json.loads, f) if not d["complete"]][0]
    a, b = complete[0], complete[1]
    assert a["target"] != b["target"] and stopped["complete"] is False
    return Golden(a, b, stopped)


def jsonl_keys(stdout: str | bytes) -> list[tuple[str, str]]:
    """The (vantage, target) of merged lines."""
    text = stdout.decode(errors="replace") if isinstance(stdout, bytes) else stdout
    return [(d["vantage"], d["target"]) for d in map(json.loads, text.split("\n")[:-1])]


@pytest.fixture(scope="session")
def keys_of() -> Callable[[str | bytes], list[tuple[str, str]]]:
    return jsonl_keys
