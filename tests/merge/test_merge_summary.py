"""kovrin-merge --summary, --summary-json and --summary-plot on handmade
campaign lines (the golden campaign's line, its survey table replaced):
each path's verdict, place, share of the path and AS relation, per
vantage point and all together, the text against summary.txt, the
document against schema/kovrin-merge-summary.schema.json, the picture,
the command line's refusals."""

import copy
import json
import os
import shutil
import xml.dom.minidom

import jsonschema
import pytest


@pytest.fixture(scope="session")
def survey_line(golden):
    """A campaign line whose survey has `routers` (None: a hop that did not
    answer) and names `bottleneck` (the method's hop) and `edge` (the edge
    analysis's); own_as: each hop's (as, asns), as kovrin --as-table writes."""
    with open(os.path.join(golden, "campaign", "stdout")) as f:
        template = json.loads(f.readline())
    hop_template = template["survey"]["survey"]["hops"][0]

    def make(target, routers, bottleneck=None, rate=None, noise=False, edge=None, edge_rate=None, error=None,
             complete=True, worked=2, self_ip=None, own_as=None):
        d = copy.deepcopy(template)
        d.update(target=target, error=error, complete=complete)
        d["settings"]["self_ip"] = self_ip
        s = d["survey"]["survey"]
        s["worked"] = worked
        s["hops"] = []
        for k, r in enumerate(routers):
            h = {**hop_template, "hop": k, "router": r, "routers": [{"router": r, "trains": 2}] if r else [],
                 "answered": 2 if r else 0, "choke": k == bottleneck}
            if own_as is not None:
                h["as"], h["asns"] = own_as[k]
            s["hops"].append(h)
        s["chokes"] = [] if bottleneck is None else [{"rank": 1, "hop": bottleneck, "router": routers[bottleneck]}]
        s["bottleneck"] = None
        if bottleneck is not None:
            s["bottleneck"] = {"hop": bottleneck, "ttl": bottleneck + 1, "router": routers[bottleneck], "name": None,
                               "detection_rate": 1.0, "median_gap_us": 26639.0, "median_bound_mbit": 9.0,
                               "median_rate_estimate_mbit": rate}
            if noise:
                s["bottleneck"]["within_noise"] = {"host_rate_mbit": 1500.0, "rate_above": True,
                                                   "median_step_us": 80.0, "step_floor_us": 160.0, "step_below": True}
        s["edge"] = None
        if edge is not None:
            s["edge"] = {"analysis": "kovrin-edge", "hop": edge, "ttl": edge + 1, "router": routers[edge],
                         "name": None, "own_link": edge == 0, "rises": 2, "trains": 2, "share": 1.0,
                         "median_gap_before_us": 100.0, "median_gap_us": 26639.0,
                         "median_rate_estimate_mbit": edge_rate}
        s["analyses_agree"] = edge == bottleneck
        return json.dumps(d, separators=(",", ":")) + "\n"
    return make


# Routers by their AS in as_table/cases.pfx2as: 198.18.9.x AS64497,
# 198.18.4.1-127 AS64498, 198.18.4.200 AS64500, 192.0.2.0/25 AS64506, 10.1.x
# private (no prefix).
P8 = ["10.1.0.1", "198.18.9.1", "198.18.9.2", "198.18.9.3", "198.18.4.1", "198.18.4.2", "198.18.4.3", "198.18.4.200"]


@pytest.fixture(scope="module")
def camp(tmp_path_factory, survey_line, fixtures):
    """camp/: vp-a.jsonl, 192.0.2.7.jsonl, targets.txt (a target neither
    has) and cases.pfx2as."""
    line = survey_line
    root = tmp_path_factory.mktemp("camp")
    (root / "vp-a.jsonl").write_text("".join([
        # The edge analysis names the host's own link, the method nothing:
        # hop 0, and the vantage's side is unknown (vp-a is no address).
        line("own-link", P8[:6], edge=0, edge_rate=10.0),
        # Hop 1 of 6, AS64497 -> AS64498: the first links, between two ASes.
        line("first-between", ["198.18.9.1", "198.18.4.1", "198.18.4.2", "198.18.4.3", "198.18.4.4", "198.18.4.5"],
             bottleneck=1, rate=20.0, edge=1, edge_rate=20.0),
        # Hop 2 of 8 (the first after the first links), AS64497 on both
        # sides: the middle, inside one AS, 2/8 of the path.
        line("middle-inside", P8, bottleneck=2, rate=30.0),
        # Hop 7 of 9 (the last but one), AS64498 -> AS64500: the last links,
        # between, 7/9 of the path.
        line("last-between", P8 + ["198.18.4.201"], bottleneck=7, rate=40.0),
        line("noise", P8, bottleneck=5, rate=5400.0, noise=True),
        line("no-choke", P8),
        line("bad line", [], error="line 7: not one address or host name", worked=0),
        line("stopped", [], error="no train worked", complete=False, worked=0),
        # The edge analysis names the host's own link, the method hop 4: the
        # host's own link, the method's hop counted apart.
        line("own-link-overrules", P8, bottleneck=4, rate=99.0, edge=0, edge_rate=50.0),
        # Hop 5 of 8 after a hop that did not answer: the middle, unknown.
        line("silent-before", P8[:4] + [None] + P8[5:], bottleneck=5, rate=60.0),
    ]))
    # A vantage point named by its address (AS64506), and a line with
    # kovrin's -i address (AS64498) against a router of AS64500; the second
    # has no rate.
    (root / "192.0.2.7.jsonl").write_text(
        line("own-inside", ["192.0.2.100", "198.18.9.1", "198.18.9.2"], bottleneck=0, rate=70.0) +
        line("own-between", ["198.18.4.200", "198.18.9.1", "198.18.9.2"], bottleneck=0, self_ip="198.18.4.5"))
    (root / "targets.txt").write_text("missing.example  # at no vantage point\n")
    shutil.copy(os.path.join(fixtures, "as_table", "cases.pfx2as"), root / "cases.pfx2as")
    return root


ARGS = ["--targets", "targets.txt", "--as-table", "cases.pfx2as", "vp-a.jsonl", "192.0.2.7.jsonl"]


@pytest.fixture(scope="module")
def doc(camp, run):
    r = run("--summary-json", *ARGS, cwd=str(camp))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture(scope="session")
def summary_validator(schemas):
    with open(os.path.join(schemas, "kovrin-merge-summary.schema.json")) as f:
        return jsonschema.Draft202012Validator(json.load(f))


def test_summary_json_document(doc, summary_validator):
    assert [f"{e.message} at {list(e.absolute_path)}" for e in summary_validator.iter_errors(doc)] == []
    assert doc["vantages"] == ["192.0.2.7", "vp-a"]
    assert doc["as_source"] == {"kind": "table", "files": ["cases.pfx2as"], "prefixes": 16}


# What the lines call for (vp-a, 192.0.2.7, all): the verdicts with the
# target of --targets that neither has, the places, the shares, the AS
# relations (inside, between, unknown) and the rates' quantiles (10 20 30 40
# 50 60 70).
TALLIES = {
    "vp-a": {"destinations": {"total": 11, "bottleneck": 4, "own_link": 2, "within_noise": 1, "no_choke": 1,
                              "left_out": 3},
             "by_place": {"own_link": 2, "first": 1, "middle": 2, "last": 1}, "by_share": [3, 1, 1, 1],
             "as": (1, 2, 3), "own_link_method_hop": 1, "by_hop": [2, 1, 1, 0, 0, 1, 0, 1],
             "rate_mbit": {"count": 6, "min": 10.0, "p10": 15.0, "median": 35.0, "p90": 55.0, "max": 60.0}},
    "192.0.2.7": {"destinations": {"total": 3, "bottleneck": 2, "own_link": 0, "within_noise": 0, "no_choke": 0,
                                   "left_out": 1},
                  "by_place": {"own_link": 2, "first": 0, "middle": 0, "last": 0}, "by_share": [2, 0, 0, 0],
                  "as": (1, 1, 0), "own_link_method_hop": 0, "by_hop": [2, 0, 0, 0, 0, 0, 0, 0],
                  "rate_mbit": {"count": 1, "min": 70.0, "p10": 70.0, "median": 70.0, "p90": 70.0, "max": 70.0}},
    "all": {"destinations": {"total": 14, "bottleneck": 6, "own_link": 2, "within_noise": 1, "no_choke": 1,
                             "left_out": 4},
            "by_place": {"own_link": 4, "first": 1, "middle": 2, "last": 1}, "by_share": [5, 1, 1, 1],
            "as": (2, 3, 3), "own_link_method_hop": 1, "by_hop": [4, 1, 1, 0, 0, 1, 0, 1],
            "rate_mbit": {"count": 7, "min": 10.0, "p10": 16.0, "median": 40.0, "p90": 64.0, "max": 70.0}},
}


@pytest.mark.parametrize("name", TALLIES)
def test_tally(doc, name):
    got = doc["all"] if name == "all" else doc["by_vantage"][name]
    assert {"destinations": got["destinations"], "by_place": got["by_place"],
            "by_share": [b["count"] for b in got["by_share"]],
            "as": (got["as"]["inside"], got["as"]["between"], got["as"]["unknown"]),
            "own_link_method_hop": got["own_link_method_hop"], "by_hop": got["by_hop"],
            "rate_mbit": got["rate_mbit"]} == TALLIES[name]


def test_pairs_and_reasons(doc):
    pairs = {(p["before"], p["at"]): p["count"] for p in doc["all"]["as"]["pairs"]}
    assert pairs[("unknown", "private")] == 2 and pairs[("AS64498", "AS64500")] == 2
    assert {x["reason"]: x["count"] for x in doc["all"]["left_out"]} == {
        "no line (a target of --targets)": 2, "not one address or host name": 1, "incomplete: no train worked": 1}


# target -> (verdict, hop, place, as_before, as_at, relation), or the reason
PATHS = {
    "own-link": ("own_link", 0, "own_link", "unknown", "private", "unknown"),
    "first-between": ("bottleneck", 1, "first", "AS64497", "AS64498", "between"),
    "middle-inside": ("bottleneck", 2, "middle", "AS64497", "AS64497", "inside"),
    "last-between": ("bottleneck", 7, "last", "AS64498", "AS64500", "between"),
    "noise": ("within_noise",),
    "no-choke": ("no_choke",),
    "bad line": "not one address or host name",
    "stopped": "incomplete: no train worked",
    "own-link-overrules": ("own_link", 0, "own_link", "unknown", "private", "unknown"),
    "silent-before": ("bottleneck", 5, "middle", "unknown", "AS64498", "unknown"),
    "own-inside": ("bottleneck", 0, "own_link", "AS64506", "AS64506", "inside"),
    "own-between": ("bottleneck", 0, "own_link", "AS64498", "AS64500", "between"),
    "missing.example": "no line (a target of --targets)",
}


def test_paths(doc):
    assert {p["target"] for p in doc["paths"]} == set(PATHS)
    for p in doc["paths"]:
        want = PATHS[p["target"]]
        got = p.get("reason") if isinstance(want, str) else \
            tuple(p.get(k) for k in ("verdict", "hop", "place", "as_before", "as_at", "relation")[:len(want)])
        assert got == want, f"{p['vantage']} {p['target']}"
    overruled = [p for p in doc["paths"] if p["target"] == "own-link-overrules"]
    assert overruled[0]["method_hop"] == 4 and overruled[0]["rate_mbit"] == 50.0


def test_summary_text(camp, run, fixtures):
    """The text against summary.txt; with -o the merged lines still go to
    OUT, as without --summary."""
    r = run("--summary", "-o", "merged.jsonl", *ARGS, cwd=str(camp))
    assert r.returncode == 0, r.stderr
    with open(os.path.join(fixtures, "summary.txt")) as f:
        assert r.stdout == f.read()
    plain = run("--targets", "targets.txt", "vp-a.jsonl", "192.0.2.7.jsonl", cwd=str(camp))
    assert (camp / "merged.jsonl").read_text() == plain.stdout


# The ASes of the lines themselves (kovrin --as-table): several origins
# that share an AS are inside one, an AS set against another AS between, a
# range's name unknown.  --as-table wins over them.
OWN_AS = [("AS64501", [64501]), ("AS64501_64502", [64501, 64502]), ("AS{64503,64504}", [64503, 64504]),
          ("AS64505", [64505]), ("private", []), ("AS64505", [64505])]
OWN_ROUTERS = ["198.18.9.1", "198.18.4.1", "198.18.9.2", "198.18.9.3", "10.1.0.1", "198.18.4.200"]


@pytest.mark.parametrize("table,source,relations", [
    (False, "lines", ["inside", "between", "unknown"]),
    (True, "table", ["between", "inside", "unknown"]),
])
def test_the_lines_own_ases(survey_line, put, run, camp, table, source, relations):
    own = put("own/vp.jsonl", "".join(survey_line(t, OWN_ROUTERS, bottleneck=hop, rate=1.0, own_as=OWN_AS)
                                      for t, hop in (("multi", 1), ("set", 3), ("private", 5))))
    r = run("--summary-json", *(["--as-table", str(camp / "cases.pfx2as")] if table else []), own)
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["as_source"]["kind"] == source
    assert [p["relation"] for p in doc["paths"]] == relations


def test_lines_without_ases(camp, run):
    r = run("--summary-json", str(camp / "vp-a.jsonl"))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["as_source"] == {"kind": "none"}


def test_split_and_vantages(camp, run, summary_validator):
    """A split campaign's target at no vantage point: left out of all, of no
    vantage point's table; --vantages names a vantage point without lines."""
    r = run("--summary-json", "--split", "--targets", str(camp / "targets.txt"), "--vantages", "vp-a,vp-c",
            str(camp / "vp-a.jsonl"))
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["all"]["destinations"]["total"] == 11
    assert doc["by_vantage"]["vp-a"]["destinations"]["total"] == 10
    assert doc["by_vantage"]["vp-c"]["destinations"]["total"] == 0
    assert any(p["vantage"] is None and p["target"] == "missing.example" for p in doc["paths"])
    assert [e.message for e in summary_validator.iter_errors(doc)] == []


def test_summary_plot(camp, run, tmp_path, put):
    """PNG, SVG the same bytes twice, an empty campaign; the merged lines
    still on standard output."""
    for name in ("summary.png", "summary.svg", "again.svg"):
        r = run("--summary-plot", str(tmp_path / name), "--as-table", str(camp / "cases.pfx2as"),
                str(camp / "vp-a.jsonl"), str(camp / "192.0.2.7.jsonl"))
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith('{"vantage":')
    assert (tmp_path / "summary.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    xml.dom.minidom.parse(str(tmp_path / "summary.svg"))
    assert (tmp_path / "summary.svg").read_bytes() == (tmp_path / "again.svg").read_bytes()
    r = run("--summary-plot", str(tmp_path / "none.svg"), put("empty/x.jsonl", ""))
    assert r.returncode == 0, r.stderr


# (arguments, environment, exit status, what standard error says); {vp_a}
# and {cases} the files, {work} a folder to draw in, {nompl} a folder whose
# matplotlib cannot be imported.
REFUSALS = [
    (["--summary", "--summary-json", "{vp_a}"], None, 2, "not allowed with argument"),
    (["--as-table", "{cases}", "{vp_a}"], None, 2, "--as-table is for --summary, --summary-json or --summary-plot"),
    (["--summary-plot", "x.pdf", "{vp_a}"], None, 2, "--summary-plot x.pdf: the picture must end in .png or .svg"),
    (["--summary-plot", "{work}/x.png", "{vp_a}"], {"PYTHONPATH": "{nompl}"},
     1, "--summary-plot needs matplotlib (the Debian package python3-matplotlib)"),
    (["--summary-plot", "/nonexistent/x.png", "{vp_a}"], None, 1, "/nonexistent/x.png: No such file or directory"),
]


@pytest.mark.parametrize("args,env,status,said", REFUSALS)
def test_refusals(camp, run, put, tmp_path, args, env, status, said):
    put("nompl/matplotlib/__init__.py", "raise ImportError('not here')\n")
    words = {"vp_a": str(camp / "vp-a.jsonl"), "cases": str(camp / "cases.pfx2as"), "work": str(tmp_path),
             "nompl": str(tmp_path / "nompl")}
    r = run(*(a.format(**words) for a in args), env={k: v.format(**words) for k, v in env.items()} if env else None)
    assert r.returncode == status and said in r.stderr, r.stderr
    assert not (tmp_path / "x.png").exists(), "a picture drawn without matplotlib"
