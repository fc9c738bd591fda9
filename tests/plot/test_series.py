"""plot-series: the exporter's time series as Prometheus's range queries
give them, and its refusals."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

SERIES = Path(__file__).resolve().parents[2] / "monitoring" / "plot-series"


def matrix(values: dict[str, list[float]]) -> dict:
    """A range query's answer: per target, a sample every 15 s."""
    return {"status": "success", "data": {"resultType": "matrix", "result": [
        {"metric": {"target": t}, "values": [[1700000000 + 15 * i, str(v)] for i, v in enumerate(vs)]}
        for t, vs in values.items()]}}


def plot_series(*args) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SERIES), *map(str, args)], capture_output=True, text=True, timeout=120)


def test_draws(tmp_path):
    doc = {"marks": [[1700000150, "links reshaped"]],
           "rate": matrix({"branch0": [1.25e6] * 10 + [6.25e5] * 10, "branch1": [2.5e6] * 20}),
           "ttl": matrix({"branch0": [3] * 20, "branch1": [4] * 10 + [2] * 10})}
    (tmp_path / "series.json").write_text(json.dumps(doc))
    got = plot_series(tmp_path / "series.json", tmp_path / "series.svg")
    assert (got.returncode, got.stdout, got.stderr) == (0, "", "")
    svg = (tmp_path / "series.svg").read_text()
    for want in ["kovrin-exporter, as Prometheus stored it", "links reshaped", "branch0", "branch1",
                 "bottleneck rate estimate, Mbit/s", "bottleneck TTL"]:
        assert f"<!-- {want} -->" in svg


@pytest.mark.parametrize("content, args, status, message", [
    (None, [], 2, "usage: plot-series SERIES.json OUT.png|OUT.svg\n"),
    ('{"rate": {}, "ttl": {}}', ["{tmp}/series.json", "{tmp}/x.png"], 1,
     "plot-series: {tmp}/series.json: no samples\n"),
    ("{", ["{tmp}/series.json", "{tmp}/x.png"], 1, "plot-series: {tmp}/series.json: Expecting"),
    (None, ["{tmp}/missing.json", "{tmp}/x.png"], 1, "plot-series: {tmp}/missing.json: [Errno 2]"),
])
def test_refused(tmp_path, content, args, status, message):
    if content is not None:
        (tmp_path / "series.json").write_text(content)
    got = plot_series(*(a.format(tmp=tmp_path) for a in args))
    assert (got.returncode, got.stdout) == (status, "")
    assert got.stderr.startswith(message.format(tmp=tmp_path))
