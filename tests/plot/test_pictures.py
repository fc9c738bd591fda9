"""kovrin-plot draws: reports and surveys, PNG and SVG, IPv4 and IPv6, the
answers of a survey labelled with their figures, merged campaigns."""

import json
import subprocess
import xml.dom.minidom
from pathlib import Path

import pytest

from variants import variant

HERE = Path(__file__).resolve().parent
PNG = b"\x89PNG\r\n\x1a\n"
THIN = "\u2009"  # sets thousands apart on the axes


def drawn(out: Path) -> str:
    """The picture's texts, checked to be a PNG or an SVG that parses; an SVG
    writes each text as a comment (<!-- text -->)."""
    if out.suffix == ".png":
        assert out.read_bytes()[:8] == PNG
        return ""
    xml.dom.minidom.parse(str(out))
    return out.read_text()


@pytest.mark.parametrize("source, args, wants", [
    ("golden:survey-json", [], []),
    ("golden:json-detect", ["--title", "one train"], ["one train"]),
    # A "$" is no formula to typeset.
    ("golden:json-detect", ["--title", "a $\\frac{$"], ["frac"]),
    # An IPv6 report with a silent hop, its destination in the title; a survey of two trains.
    ("ipv6-report.json", [], ["kovrin fd00:75::1"]),
    ("ipv6-survey.json", [], ["kovrin survey of fd00:75::1, 2 of 2 trains"]),
])
@pytest.mark.parametrize("ending", [".svg", ".png"])
def test_draws(run, golden, tmp_path, source, args, wants, ending):
    name = golden / source[7:] / "stdout" if source.startswith("golden:") else HERE / source
    out = tmp_path / f"picture{ending}"
    got = run(name, "-o", out, *args)
    assert (got.returncode, got.stdout, got.stderr) == (0, b"", b"")
    texts = drawn(out)
    for want in wants if ending == ".svg" else []:
        assert want in texts


def test_same_input_same_svg(run, golden, tmp_path):
    document = golden / "json-detect" / "stdout"
    assert run(document, "-o", tmp_path / "a.svg").returncode == 0
    assert run("-", "-o", tmp_path / "b.svg", stdin=document.read_bytes()).returncode == 0
    assert (tmp_path / "a.svg").read_bytes() == (tmp_path / "b.svg").read_bytes()


def test_failed_train_left_out(run, tmp_path):
    """A failed train is left out, whatever its report; a rate estimate the
    writer spelt "inf" is not drawn."""
    doc = {"schema": "kovrin-survey", "destination": "10.0.2.1", "survey": {"trains": 2, "worked": 1, "chokes": []},
           "trains": [{"failure": "no reply", "report": None},
                      {"failure": None, "report": {"hops": [{"gap_us": 5, "rate_estimate_mbit": "inf"}]}}]}
    (tmp_path / "failed.json").write_text(json.dumps(doc))
    got = run(tmp_path / "failed.json", "-o", tmp_path / "failed.svg")
    assert got.returncode == 0, got.stderr
    drawn(tmp_path / "failed.svg")


BOUND = "rate estimate 11.3 Mbit/s (bound 9.07)"


# Each label names its figures: the rate estimate (every byte of the train)
# and, apart from it, the text report's bound (the load bytes alone), which
# reads lower.  Besides the answers: the routers' names on the hop axis, the
# interquartile range, and logarithmic axes with ticks beside the
# bottleneck's values.
@pytest.mark.parametrize("name, wants, unwanted", [
    ("agreeing", [f"bottleneck, choke #1, detection rate 100 %, {BOUND}",
                  "edge analysis: hop 4, rate estimate 11.3 Mbit/s",
                  "11.3 Mbit/s", "r5.example", "gw.example", "10.0.1.2", "interquartile range of the gaps",
                  f"1{THIN}000", f"50{THIN}000", "10", "100"], "not the bottleneck"),
    ("own-link", ["edge analysis: host's own link, rate estimate 256 Mbit/s, not the bottleneck", "host's",
                  "256 Mbit/s", f"bottleneck, choke #1, detection rate 100 %, {BOUND}"], None),
    ("differing", ["edge analysis: hop 2, rate estimate 262 Mbit/s, not the bottleneck", "262 Mbit/s",
                   f"bottleneck, choke #1, detection rate 100 %, {BOUND}", "11.3 Mbit/s"], None),
    ("no-choke", ["no choke point", "edge analysis: no consistent rise"], "choke #"),
    ("older", [f"choke #1, detection rate 100 %, {BOUND}", "11.3 Mbit/s", "r5.example"], "bottleneck"),
    ("within-noise", ["no bottleneck the method can see: the step at hop 4 is within the noise"],
     "bottleneck (detection)"),
    ("one-run", ["measured gap", "choke #1, rate estimate 11.3 Mbit/s (bound 9.07 ub)", "11.3 Mbit/s", "r5.example",
                 "kovrin 10.0.2.1"], "each train"),
])
def test_answers(run, answers, tmp_path, name, wants, unwanted):
    (tmp_path / "doc.json").write_text(json.dumps(variant(answers, name)))
    got = run(tmp_path / "doc.json", "-o", tmp_path / "doc.svg")
    assert got.returncode == 0, got.stderr
    texts = drawn(tmp_path / "doc.svg")
    missing = [want for want in wants if f"<!-- {want} -->" not in texts]
    assert not missing
    assert unwanted is None or unwanted not in texts


@pytest.fixture(scope="module")
def merged(plot, golden, tmp_path_factory) -> Path:
    """kovrin-merge's lines of two golden campaigns, one of them interrupted."""
    out = tmp_path_factory.mktemp("merged") / "merged.jsonl"
    # Beside kovrin-plot once installed, in merge/ of the source tree.
    merge = next((m for m in (plot.parent / "kovrin-merge", plot.parent.parent / "merge" / "kovrin-merge")
                  if m.exists()), None)
    if merge is None:
        pytest.skip(f"no kovrin-merge beside {plot}")
    subprocess.run([str(merge), "-o", str(out), f"a={golden / 'campaign' / 'stdout'}",
                    f"b={golden / 'campaign-interrupted' / 'stdout'}"], check=True, capture_output=True)
    return out


@pytest.mark.parametrize("ending", [".svg", ".png"])
def test_merged_campaign(run, merged, tmp_path, ending):
    """Destinations against vantage points: a cell with its bottleneck's hop
    and rate estimate, one without a bottleneck, an incomplete one, a missing one."""
    got = run(merged, "-o", tmp_path / f"campaign{ending}")
    assert (got.returncode, got.stderr) == (0, b"")
    texts = drawn(tmp_path / f"campaign{ending}")
    for want in ["kovrin campaign: 3 destinations from 2 vantage points, 4 of 6 complete", "hop 02", "11.3 Mbit/s",
                 "name does not", "incomplete", "no line"] if ending == ".svg" else []:
        assert f"<!-- {want} -->" in texts


def test_merged_campaign_cut_short(run, merged, tmp_path):
    cut = tmp_path / "cut.jsonl"
    cut.write_text(merged.read_text().splitlines()[0] + '\n{"vantage":\n')
    got = run(cut, "-o", tmp_path / "x.png")
    assert got.returncode == 1
    assert got.stderr.decode().startswith(f"kovrin-plot: {cut}: line 2 of the merged campaign is not JSON")
