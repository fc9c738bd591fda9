"""kovrin-merge's prefix-to-AS table: the lookups of as_table/lookups.txt
(`ADDRESS EXPECTED` a line) and of kovrin's own fixture (tests/as_table),
the table compressed, in two files, as an MRT dump through bgpdump; its bad
lines, a table without prefixes, no file, no bgpdump."""

import bz2
import gzip
import os
import shutil
import socket
import struct

import pytest


def expectations(path):
    with open(path) as f:
        for raw in f:
            fields = raw.split("#", 1)[0].split()
            if fields:
                yield fields[0], fields[1]


def lookups(km, paths, expected):
    """Each address of `expected` against a table loaded from paths: (what
    loading said, {address: (got, expected)} where they differ)."""
    table = km.AsTable()
    said = [s for s in (table.load(p) for p in paths) if s]
    return said, {a: (table.lookup(a).text, want) for a, want in expectations(expected)
                  if table.lookup(a).text != want}


@pytest.fixture(scope="module")
def cases(fixtures):
    return os.path.join(fixtures, "as_table", "cases.pfx2as")


def forms(cases, root):
    """as_table/cases.pfx2as as it is, bzip2 compressed, and split in two
    files (IPv4 and IPv6, as the public files come, the second gzip
    compressed)."""
    with open(cases, "rb") as f:
        text = f.read()
    (root / "cases.pfx2as.bz2").write_bytes(bz2.compress(text))
    (root / "v4.pfx2as").write_bytes(b"".join(x + b"\n" for x in text.split(b"\n") if b":" not in x))
    (root / "v6.pfx2as.gz").write_bytes(gzip.compress(b"".join(x + b"\n" for x in text.split(b"\n") if b":" in x)))
    return {"plain": [cases], "bzip2": [str(root / "cases.pfx2as.bz2")],
            "two files": [str(root / "v4.pfx2as"), str(root / "v6.pfx2as.gz")]}


@pytest.mark.parametrize("form", ["plain", "bzip2", "two files"])
def test_lookups(km, cases, fixtures, tmp_path, form):
    """Nested prefixes, both forms of a line, several origins, sets, IPv6,
    ranges' names."""
    assert lookups(km, forms(cases, tmp_path)[form], os.path.join(fixtures, "as_table", "lookups.txt")) == ([], {})


def test_kovrin_fixture(km, fixtures):
    """kovrin's own reader (C++) has its fixture, bad lines included: this
    reader gives each of its lookups too, so that a hop's network is the
    same in kovrin's report and in the summary."""
    here = os.path.join(fixtures, "..", "as_table")
    _, wrong = lookups(km, [os.path.join(here, "cases.pfx2as")], os.path.join(here, "lookups.txt"))
    assert wrong == {}


def test_as_numbers(km, cases):
    table = km.AsTable()
    table.load(cases)
    assert (table.lookup("203.0.113.9").text, table.lookup("203.0.113.9").asns) == ("AS{64503,64504}", (64503, 64504))
    assert (table.lookup("2001:db8:1:2::1").text, table.lookup("2001:db8:1:2::1").asns) == \
        ("AS64512_64513", (64512, 64513))


# An MRT dump (TABLE_DUMP_V2, RFC 6396) made here: a prefix whose peers see
# two origins has both; an AS set at the end of a path is the origin.
def mrt_record(kind, sub, body):
    return struct.pack(">IHHI", 1700000000, kind, sub, len(body)) + body


def rib(seq, prefix, length, entries, v6=False):
    raw = socket.inet_pton(socket.AF_INET6 if v6 else socket.AF_INET, prefix)[: (length + 7) // 8]
    body = struct.pack(">IB", seq, length) + raw + struct.pack(">H", len(entries))
    for peer, segments in entries:
        path = b"".join(struct.pack(">BB", kind, len(a)) + b"".join(struct.pack(">I", x) for x in a)
                        for kind, a in segments)
        attrs = struct.pack(">BBBB", 0x40, 1, 1, 0) + struct.pack(">BBB", 0x40, 2, len(path)) + path
        body += struct.pack(">HIH", peer, 0, len(attrs)) + attrs
    return mrt_record(13, 4 if v6 else 2, body)


SEQ, SET = 2, 1
PEERS = struct.pack(">4sHH", socket.inet_aton("192.0.2.254"), 0, 2) + b"".join(
    struct.pack(">B4s4sI", 2, socket.inet_aton(a), socket.inet_aton(a), asn)
    for a, asn in (("192.0.2.1", 64496), ("192.0.2.2", 64497)))
MRT = (mrt_record(13, 1, PEERS) +
       rib(0, "198.18.0.0", 15, [(0, [(SEQ, [64496, 64600])]), (1, [(SEQ, [64497, 64600])])]) +
       rib(1, "198.18.4.0", 24, [(0, [(SEQ, [64496, 64601])]), (1, [(SEQ, [64497, 64602])])]) +
       rib(2, "203.0.113.0", 24, [(0, [(SEQ, [64496]), (SET, [64603, 64604])])]) +
       rib(3, "2001:db8::", 32, [(0, [(SEQ, [64496, 64605])])], v6=True))
MRT_LOOKUPS = {"198.19.0.1": "AS64600", "198.18.4.1": "AS64601_64602", "203.0.113.1": "AS{64603,64604}",
               "2001:db8::1": "AS64605", "192.0.2.1": "documentation"}


@pytest.mark.parametrize("name,data", [("rib.mrt", MRT), ("rib.mrt.gz", gzip.compress(MRT))])
def test_mrt_dump(km, put, name, data):
    assert shutil.which("bgpdump"), "bgpdump is not installed (Debian's bgpdump; scripts/test installs it)"
    table = km.AsTable()
    assert table.load(put(name, data)) is None
    assert {a: table.lookup(a).text for a in MRT_LOOKUPS} == MRT_LOOKUPS


BAD = "\n".join([
    "198.18.0.0 15 64496",
    "10.0.0.0 33 64500",                # 2: the length
    "10.0.0.1 24 64500",                # 3: bits past the length
    "10.0.0/8 64500",                   # 4: no address
    "10.1.0.0 16 64500x",               # 5: the origin
    "10.2.0.0 16",                      # 6: two fields without /
    "",
    "10.3.0.0/16 64500 64501",          # 8: three fields with /
    "198.18.0.0/15 64999",              # the prefix again, another origin: it has both
    "198.18.0.0/15 64496",              # the prefix again, the same origin: fine
    "10.4.0.0 16 4294967296",           # 11: past 4 bytes
    "2001:db8:: 129 64500",             # 12: the length
]) + "\n"

# Bad lines: counted, the first five named, the good ones taken; a table
# without a usable prefix, a file that cannot be read: exit 1.  (file name,
# its content or None for no file, exit status, what standard error says:
# {path} the table's path)
TABLES = [
    ("bad.pfx2as", BAD, 0,
     "{path}: 8 bad lines passed over; line 2: 10.0.0.0/33: the length is not 0-32; "
     "line 3: 10.0.0.1/24: bits set past the length; line 4: 10.0.0: not an IPv4 or IPv6 address; "
     "line 5: 64500x: not an origin (64500, 64500_64501 or {{64500,64501}}); "
     "line 6: not PREFIX LENGTH ORIGIN nor PREFIX/LENGTH ORIGIN: 10.2.0.0 16; ...\n"),
    ("empty.pfx2as", "# nothing but a comment\n\n", 1, "{path}: no usable prefix in it\n"),
    ("allbad.pfx2as", "10.0.0.0 33 64500\nx\n", 1,
     "{path}: no usable prefix in it (2 bad lines; line 1: 10.0.0.0/33"),
    ("broken.pfx2as.gz", b"\x1f\x8b cut short", 1, "{path}: not a readable compressed file"),
    ("absent", None, 1, "{path}: No such file or directory\n"),
]


@pytest.mark.parametrize("name,text,status,said", TABLES, ids=[t[0] for t in TABLES])
def test_table_refused_or_passed_over(run, put, tmp_path, name, text, status, said):
    path = put(name, text) if text is not None else str(tmp_path / name)
    campaign = put("vp.jsonl", "")
    r = run("--summary-json", "--as-table", path, campaign)
    assert r.returncode == status
    assert "kovrin-merge: " + said.format(path=path) in r.stderr
    if status:
        assert r.stdout == ""


def test_the_good_lines_of_a_bad_table(km, put):
    table = km.AsTable()
    table.load(put("bad.pfx2as", BAD))
    assert table.lookup("198.18.1.1").text == "AS64496_64999"
    assert table.lookup("10.2.0.1").text == "private"


def test_mrt_dump_without_bgpdump(run, put):
    mrt = put("rib.mrt", MRT)
    r = run("--summary-json", "--as-table", mrt, put("vp.jsonl", ""), env={"PATH": "/nonexistent"})
    assert r.returncode == 1
    assert f"{mrt} is an MRT dump: reading one needs bgpdump (the Debian package bgpdump)" in r.stderr
