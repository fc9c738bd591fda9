"""kovrin-merge on lines of the golden campaigns: the vantage names, the
one line kept per vantage point and destination, every line passed over
named by file and line, --complete and --targets, --vantages and --split,
files that share a name, lines with U+2028 and its kind or bytes that are
not UTF-8, the output against its schema."""

import json
import os
import subprocess

import jsonschema
import pytest


@pytest.fixture(scope="module")
def hosts(tmp_path_factory, campaign, line, run):
    """Host one: A stopped, then resumed; B complete; a line cut short; an
    empty line; a line of another schema.  Host two: B only, complete
    twice (a run without --resume).  Their merge into merged.jsonl."""
    root = tmp_path_factory.mktemp("hosts")
    a, b, stopped = campaign.a, campaign.b, campaign.stopped
    one = root / "one.jsonl"
    one.write_text(line(stopped, target=a["target"]) + line(b) + line(a)[:80] + "\n" + "\n"
                   + '{"schema":"kovrin-survey"}\n' + line(a))
    two = root / "2.json"
    two.write_text(line(b) + line(b, program_version="1.2.1"))
    targets = root / "targets.txt"
    targets.write_text(f"# both\n{a['target']}\n {b['target']}  # the second\n")
    out = root / "merged.jsonl"
    r = run("-o", str(out), str(one), f"host-two={two}")
    return {"one": str(one), "two": str(two), "targets": str(targets), "out": str(out), "run": r, "root": root}


def test_merge_keeps_one_line_each(hosts, campaign, line):
    a, b = campaign.a, campaign.b
    assert hosts["run"].returncode == 0, hosts["run"].stderr
    with open(hosts["out"]) as f:
        lines = f.read().splitlines()
    rows = [json.loads(x) for x in lines]
    assert [(d["vantage"], d["target"]) for d in rows] == \
        [("host-two", b["target"]), ("one", a["target"]), ("one", b["target"])]
    assert all(d["complete"] for d in rows), "an incomplete line kept beside a complete one"
    assert rows[0]["program_version"] == "1.2.1", "of two complete lines the last is not the one kept"
    # A line without a vantage is kept as written after the new member.
    assert lines[-1] == '{"vantage":"one",' + line(b)[1:].rstrip("\n")


def test_merge_names_every_line_passed_over(hosts, campaign):
    one, two = hosts["one"], hosts["two"]
    a, b, stopped = campaign.a, campaign.b, campaign.stopped
    first = f"{one}:1: one {a['target']}: incomplete"
    if stopped.get("error") == "stopped before its first train":
        first += f" (stopped before its first train), passed over: complete at {one}:6"
    for want in (first, f"{one}:3: not a whole JSON line", f"{one}:4: an empty line",
                 f"{one}:5: not a campaign line (schema \"kovrin-survey\")",
                 f"{two}:2: host-two {b['target']}: complete again, kept instead of {two}:1",
                 "2 vantage points, 3 of 3 destination lines complete; 3 lines not read, 1 incomplete lines"):
        assert want in hosts["run"].stderr


def test_merged_lines_valid_under_schema(hosts, schemas):
    with open(os.path.join(schemas, "kovrin-merge.schema.json")) as f:
        merged_schema = json.load(f)
    with open(os.path.join(schemas, "kovrin-report.schema.json")) as f:
        report_schema = json.load(f)
    resolver = jsonschema.RefResolver.from_schema(
        merged_schema, store={"kovrin-merge.schema.json": merged_schema,
                              "kovrin-report.schema.json": report_schema})
    validator = jsonschema.Draft202012Validator(merged_schema, resolver=resolver)
    with open(hosts["out"]) as f:
        rows = [json.loads(x) for x in f]
    assert [e.message for d in rows for e in validator.iter_errors(d)] == []
    assert list(validator.iter_errors({**rows[0], "vantage": 7})), "the schema takes a vantage that is no name"


# --complete and --targets: every target of both hosts, or of one.  Host
# two lacks A.  (arguments, exit status, text on standard error or None);
# {one}, {two}, {targets}, {out} (the merged file), {full} (A and B at one
# host), {cut} (a stopped line alone) stand for their files, {ta} for A.
STATUSES = [
    (["--complete", "{one}", "host-two={two}"], 3, None),          # lines that were not read
    (["--complete", "--targets={targets}", "{out}"], 3, "host-two {ta}: no line (a target of {targets})"),
    (["--complete", "--targets=one={targets}", "{out}"], 0, None),
    (["--complete", "--targets={targets}", "{full}"], 0, None),
    (["--complete", "{cut}"], 3, "0 of 1 destination lines complete"),
    (["--complete", "/nonexistent/x.jsonl"], 1, "/nonexistent/x.jsonl: No such file or directory"),
    ([], 2, None),
]


@pytest.mark.parametrize("args,status,said", STATUSES)
def test_exit_status(hosts, campaign, line, run, args, status, said):
    root = hosts["root"]
    (root / "full.jsonl").write_text(line(campaign.a) + line(campaign.b))
    (root / "cut.jsonl").write_text(line(campaign.stopped))
    files = {k: hosts[k] for k in ("one", "two", "targets", "out")}
    files.update(full=str(root / "full.jsonl"), cut=str(root / "cut.jsonl"), ta=campaign.a["target"])
    r = run(*(a.format(**files) for a in args))
    assert r.returncode == status, r.stderr
    if said:
        assert said.format(**files) in r.stderr


def test_merged_file_read_again(hosts, run, keys_of):
    """A merged file read again keeps its vantage names."""
    r = run(hosts["out"])
    with open(hosts["out"]) as f:
        assert keys_of(r.stdout) == keys_of(f.read())


def odd_line(campaign):
    """An incomplete line whose error holds U+2028, U+2029 and U+0085."""
    odd = {**campaign.stopped, "target": campaign.a["target"], "error": "stopped \u2028 here \u2029 and \x85 there"}
    return json.dumps(odd, ensure_ascii=False, separators=(",", ":")) + "\n"


def not_utf8(campaign, line):
    """Line A with a byte that is not UTF-8 in a string."""
    return line(campaign.a).replace('"schema"', '"note":"\u00ff","schema"', 1).encode().replace(b"\xc3\xbf", b"\xff", 1)


# The vantage points and lines a merge must not lose: each case's files
# (name -> content: the lines A, B, "A CRLF", "stopped B", ODD or NOT_UTF8
# joined by "+", or "" for none; an operand is given as VANTAGE=FILE where
# its name has a "="), arguments ({targets}: A and B), exit status, what standard error
# says ({ta} and {tb} the targets) and the (vantage, target) of the
# output's lines (None: not looked at).
CASES = [
    ("a vantage point of --vantages with an empty file",
     {"vp/a.jsonl": "A+B", "vp/b.jsonl": ""}, ["--complete", "--vantages", "a,b"],
     3, ["b: no line (a vantage point of --vantages)", "1 vantage points of --vantages without a line"],
     [("a", "A"), ("a", "B")]),
    ("a vantage point of --vantages without a file, --targets checks it too",
     {"vp/a.jsonl": "A+B"}, ["--complete", "--vantages", "a b", "--targets={targets}"],
     3, ["b {ta}: no line (a target of {targets})", "b: no line (a vantage point of --vantages)"], None),
    ("every vantage point of --vantages has its lines",
     {"vp/a.jsonl": "A+B", "vp/b.jsonl": "B+A"},
     ["--complete", "--vantages", "a", "--vantages", "b", "--targets={targets}"], 0, [], None),
    ("two files of one name: each host its folder's name",
     {"hostA/campaign.jsonl": "A", "hostB/campaign.jsonl": "A+B"}, [],
     0, ["2 vantage points, 3 of 3 destination lines complete"], [("hostA", "A"), ("hostB", "A"), ("hostB", "B")]),
    ("two files of one name in folders of one name: refused",
     {"x/vp/campaign.jsonl": "A", "y/vp/campaign.jsonl": "B"}, [],
     2, ["would both be vantage point 'vp': name them with VANTAGE=FILE"], None),
    ("a file named like a vantage point given with VANTAGE=",
     {"hostA/b.jsonl": "A", "b=other.jsonl": "B"}, [], 0, [], [("b", "B"), ("hostA", "A")]),
    ("U+2028, U+2029 and U+0085 inside a line",
     {"vp/a.jsonl": "ODD+B"}, ["--complete"],
     3, ["a.jsonl:1: a {ta}: incomplete (stopped ", "0 lines not read"], [("a", "A"), ("a", "B")]),
    ("a line that is not UTF-8",
     {"vp/a.jsonl": "NOT_UTF8+B"}, ["--complete"],
     3, ["a.jsonl:1: not UTF-8 (byte 0xff at column ", "1 lines not read"], [("a", "B")]),
    ("an incomplete line after a complete one: passed over",
     {"vp/a.jsonl": "A+stopped A+B"}, ["--complete"],
     0, ["a.jsonl:2: a {ta}: incomplete (", "), passed over: complete at ", "1 incomplete lines"],
     [("a", "A"), ("a", "B")]),
    ("lines ended by a carriage return and a newline",
     {"vp/a.jsonl": "A CRLF+B CRLF"}, ["--complete"], 0, ["0 lines not read"], [("a", "A"), ("a", "B")]),
    ("split: every target at one vantage point",
     {"vp/a.jsonl": "A", "vp/b.jsonl": "B"}, ["--complete", "--split", "--targets={targets}"],
     0, ["0 targets without a line"], [("a", "A"), ("b", "B")]),
    ("split: a target at no vantage point",
     {"vp/a.jsonl": "A"}, ["--complete", "--split", "--targets={targets}"],
     3, ["{tb}: no line at any vantage point (a target of {targets})"], None),
    ("split: incomplete at one vantage point, complete at another",
     {"vp/a.jsonl": "A+stopped B", "vp/b.jsonl": "B"}, ["--complete", "--split", "--targets={targets}"], 0, [], None),
    ("split: incomplete everywhere",
     {"vp/a.jsonl": "A+stopped B"}, ["--complete", "--split", "--targets={targets}"], 3, [], None),
]


@pytest.mark.parametrize("files,args,status,said,keys", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_vantages_and_lines(hosts, campaign, line, merge_path, put, files, args, status, said, keys):
    ta, tb = campaign.a["target"], campaign.b["target"]
    content = {"A": line(campaign.a).encode(), "B": line(campaign.b).encode(),
               "A CRLF": line(campaign.a).replace("\n", "\r\n").encode(),
               "B CRLF": line(campaign.b).replace("\n", "\r\n").encode(),
               "stopped A": line(campaign.stopped, target=ta).encode(),
               "stopped B": line(campaign.stopped, target=tb).encode(),
               "ODD": odd_line(campaign).encode(), "NOT_UTF8": not_utf8(campaign, line)}
    targets = hosts["targets"]
    operands = []
    for name, parts in files.items():
        vantage, eq, name = name.rpartition("=")
        text = b"".join(content[p] for p in parts.split("+")) if parts else b""
        operands.append(vantage + eq + put(name, text))
    words = {"targets": targets, "ta": ta, "tb": tb}
    r = subprocess.run([merge_path, *(a.format(**words) for a in args), *operands], capture_output=True, timeout=60)
    err = r.stderr.decode(errors="backslashreplace")
    assert r.returncode == status, err
    for s in said:
        assert s.format(**words) in err
    assert b"\r" not in r.stdout
    if keys is not None:
        want = [(v, {"A": ta, "B": tb}[t]) for v, t in keys]
        assert [(d["vantage"], d["target"]) for d in
                map(json.loads, r.stdout.decode(errors="replace").split("\n")[:-1])] == want
    if "ODD" in files.get("vp/a.jsonl", ""):
        assert ('{"vantage":"a",' + odd_line(campaign)[1:]).encode() in r.stdout, \
            "the line with U+2028 is not kept byte for byte"
