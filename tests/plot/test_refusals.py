"""kovrin-plot's refusals: the status, nothing on standard output, never a
traceback; a bad input or picture (status 1) is one line naming the input
(a wrong command line, status 2, also shows the usage)."""

import pytest


def refused(got, status: int, text: str) -> None:
    err = got.stderr.decode("utf-8", "replace")
    assert (got.returncode, got.stdout) == (status, b""), err
    assert text in err and "Traceback" not in err
    if status == 1:
        assert err.startswith("kovrin-plot: ") and err.count("\n") == 1


@pytest.mark.parametrize("status, text, args", [
    (2, "must end in .png or .svg", ["{golden}/json-detect/stdout", "-o", "{tmp}/x.jpg"]),
    (2, "required", ["{golden}/json-detect/stdout"]),
    (1, "not a kovrin report or survey", ["{golden}/../golden/report-names-json/stdout", "-o", "{tmp}/x.png"]),
    (1, "No such file", ["{tmp}/missing.json", "-o", "{tmp}/x.png"]),
    (1, "draw its survey", ["{golden}/campaign/stdout", "-o", "{tmp}/x.png"]),
    # kovrin's text report, its survey table and its CSV are no --json documents.
    (1, "{golden}/detect/stdout: not a --json document", ["{golden}/detect/stdout", "-o", "{tmp}/x.png"]),
    (1, "{golden}/survey/stdout: not a --json document", ["{golden}/survey/stdout", "-o", "{tmp}/x.png"]),
    (1, "{golden}/survey-csv/stdout: not a --json document", ["{golden}/survey-csv/stdout", "-o", "{tmp}/x.png"]),
    (1, "{tmp}/missing/x.png: No such file or directory", ["{golden}/json-detect/stdout", "-o", "{tmp}/missing/x.png"]),
])
def test_refused(run, golden, tmp_path, status, text, args):
    where = {"golden": golden, "tmp": tmp_path}
    refused(run(*(a.format(**where) for a in args)), status, text.format(**where))


@pytest.mark.parametrize("data, text", [
    (b'{"schema":"\xff"}', "{name}: not UTF-8 text (byte 0xff at offset 11)"),
    (b'{"schema":"kovrin-report","destination":"10.0.2.1","hops":[5]}', "{name}: hops[0] is not an object: 5"),
])
def test_refused_document(run, tmp_path, data, text):
    """A bad document is named in its message, as a file or as standard input."""
    (tmp_path / "bad.json").write_bytes(data)
    refused(run(tmp_path / "bad.json", "-o", tmp_path / "x.png"), 1, text.format(name=tmp_path / "bad.json"))
    refused(run("-", "-o", tmp_path / "x.png", stdin=data), 1, text.format(name="(standard input)"))
