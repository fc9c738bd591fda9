"""A prefix-to-AS table, read from the text form of the public prefix-to-AS
files (or from an MRT dump, through bgpdump), and the longest-prefix match
of a router's address against it.  tests/merge/as_table/ (a table,
cases.pfx2as, and lookups.txt, `ADDRESS EXPECTED` a line) pins the rules
down."""

from __future__ import annotations

import bz2
import gzip
import socket
import subprocess
import tempfile
from dataclasses import dataclass
from typing import Optional

AS_BAD_SHOWN = 5          # bad lines named on standard error, per file
AS_MAX = 4294967295       # the largest AS number (4 bytes)
SNIFF_BYTES = 4096        # an MRT dump has NUL bytes in its first record's header
LENGTHS = {str(n): n for n in range(129)}   # a prefix length as written, in decimal without leading zeros


class AsTableError(Exception):
    """A table that cannot be used at all (exit 1)."""


@dataclass(slots=True)
class Origin:
    """What a router's address belongs to: "AS" + the origin in one form
    and its AS numbers (each once, the single ones first), or the name of
    its address range and no number.  singles and sets are the origin's
    parts, from which a prefix given again with another origin gets both."""
    text: str
    asns: tuple[int, ...]
    singles: tuple[int, ...] = ()
    sets: tuple[tuple[int, ...], ...] = ()


UNKNOWN_AS = Origin("unknown", ())


@dataclass(frozen=True, order=True, slots=True)
class BadLine:
    """A line of a table (or of bgpdump's output) that was passed over."""
    number: int
    why: str


@dataclass(frozen=True, slots=True)
class AddressRange:
    """A range of addresses with a name of its own (private, multicast...)."""
    net: int
    length: int
    name: str


def _ranges(family: int, rows: list[tuple[str, int, str]]) -> list[AddressRange]:
    out = [AddressRange(int.from_bytes(socket.inet_pton(family, net), "big"), length, name)
           for net, length, name in rows]
    out.sort(key=lambda r: -r.length)   # longest first: the first that holds an address is its range
    return out


# What an address that no table maps is called: the name of the longest of
# these ranges that holds it ("unknown" for global space), as kovrin names
# it.  IPv6 outside 2000::/3 is reserved; two anycast services in IPv4's
# protocol assignments are routed as any.
SCOPES = {
    32: _ranges(socket.AF_INET, [
        ("0.0.0.0", 8, "reserved"), ("10.0.0.0", 8, "private"), ("100.64.0.0", 10, "shared"),
        ("127.0.0.0", 8, "loopback"), ("169.254.0.0", 16, "link-local"), ("172.16.0.0", 12, "private"),
        ("192.0.0.0", 24, "reserved"), ("192.0.0.9", 32, "unknown"), ("192.0.0.10", 32, "unknown"),
        ("192.0.2.0", 24, "documentation"), ("192.168.0.0", 16, "private"), ("198.18.0.0", 15, "benchmarking"),
        ("198.51.100.0", 24, "documentation"), ("203.0.113.0", 24, "documentation"),
        ("224.0.0.0", 4, "multicast"), ("240.0.0.0", 4, "reserved")]),
    128: _ranges(socket.AF_INET6, [
        ("::", 0, "reserved"), ("::1", 128, "loopback"), ("2000::", 3, "unknown"),
        ("2001:2::", 48, "benchmarking"), ("2001:db8::", 32, "documentation"), ("3fff::", 20, "documentation"),
        ("fc00::", 7, "unique-local"), ("fe80::", 10, "link-local"), ("ff00::", 8, "multicast")]),
}


def parse_address(text: object) -> Optional[tuple[int, int]]:
    """(bits, the address as an integer) of an IPv4 or IPv6 address as
    kovrin writes it (inet_pton's forms: no leading zeros, no zone), or
    None.  A pair, not a record: a table's every line makes one."""
    return address_bits(text) if isinstance(text, str) else None


def address_bits(text: str) -> Optional[tuple[int, int]]:
    """parse_address of a string."""
    try:
        if ":" in text:
            return 128, int.from_bytes(socket.inet_pton(socket.AF_INET6, text), "big")
        return 32, int.from_bytes(socket.inet_pton(socket.AF_INET, text), "big")
    except (OSError, ValueError, TypeError):
        return None


def scope_of(text: str) -> str:
    """The name of the range that holds an address, else "unknown"."""
    addr = parse_address(text)
    if addr is None:
        return "unknown"
    bits, n = addr
    for r in SCOPES[bits]:
        if n >> (bits - r.length) == r.net >> (bits - r.length):
            return r.name
    return "unknown"


def parse_asn(text: str) -> Optional[int]:
    """An AS number, "AS" before it allowed: 1 to 4294967294 (0 and
    4294967295 are never an origin); None for anything else."""
    digits = text[2:] if len(text) > 2 and text[:2].lower() == "as" else text
    if not (digits.isascii() and digits.isdigit()):
        return None
    number = int(digits)
    return number if 0 < number < AS_MAX else None


def origin_record(singles: list[int] | tuple[int, ...],
                  sets: list[list[int]] | tuple[tuple[int, ...], ...]) -> Origin:
    """The origin of these single ASes and AS sets, in one form: the single
    ASes ascending, then the AS sets, each ascending and in the order of
    their members, so that equal origins read alike (as kovrin writes
    them)."""
    ones = sorted(set(singles))
    groups = sorted({tuple(sorted(set(s))) for s in sets})
    text = "_".join([str(a) for a in ones] + ["{" + ",".join(map(str, s)) + "}" for s in groups])
    asns: list[int] = []
    for a in ones + [a for s in groups for a in s]:
        if a not in asns:
            asns.append(a)
    return Origin("AS" + text, tuple(asns), tuple(ones), tuple(groups))


def parse_origin(text: str) -> Optional[Origin]:
    """An origin: one AS (64500), several origins (64500_64501), an AS set
    ({64500,64501}, or bare 64500,64501), or origins and sets joined by _;
    None for anything else."""
    singles: list[int] = []
    sets: list[list[int]] = []
    for part in text.split("_"):
        braced = part[:1] == "{"
        if braced:
            if len(part) < 2 or part[-1] != "}":
                return None
            part = part[1:-1]
        if braced or "," in part:
            members = [parse_asn(n) for n in part.split(",")]
            numbers = [m for m in members if m is not None]
            if len(numbers) != len(members):
                return None
            sets.append(numbers)
        else:
            number = parse_asn(part)
            if number is None:
                return None
            singles.append(number)
    return origin_record(singles, sets)


class AsTable:
    """The prefixes by address size (32 or 128 bits) and length, each
    length a dictionary from the prefix's leading bits (an integer) to its
    origin: a lookup is one probe per length present, longest first, and a
    million-line table loads in seconds."""

    def __init__(self) -> None:
        self.prefixes: dict[int, dict[int, dict[int, Origin]]] = {32: {}, 128: {}}
        self.lengths: dict[int, list[int]] = {32: [], 128: []}
        self.origins: dict[str, Origin] = {}   # origin as written -> its record, shared by its prefixes
        self.cache: dict[str, Origin] = {}     # address -> its origin or range
        self.taken = 0         # prefix lines taken (a prefix given again with the same origin too)
        self.files: list[str] = []

    def __len__(self) -> int:
        return sum(len(by_length) for bits in self.prefixes.values() for by_length in bits.values())

    def add(self, prefix: str, length: str, origin: str) -> Optional[str]:
        """Adds one prefix; why it cannot, else None."""
        addr = address_bits(prefix)
        if addr is None:
            return f"{prefix}: not an IPv4 or IPv6 address"
        bits, n = addr
        size = LENGTHS.get(length, 129)
        if size > bits:
            return f"{prefix}/{length}: the length is not 0-{bits}"
        if n & ((1 << (bits - size)) - 1):
            return f"{prefix}/{size}: bits set past the length"
        record = self.origins.get(origin)
        if record is None:
            record = parse_origin(origin)
            if record is None:
                return f"{origin}: not an origin (64500, 64500_64501 or {{64500,64501}})"
            self.origins[origin] = record
        by_length = self.prefixes[bits].get(size)
        if by_length is None:
            by_length = self.prefixes[bits][size] = {}
            self.lengths[bits] = sorted(self.prefixes[bits], reverse=True)
        key = n >> (bits - size)
        before = by_length.setdefault(key, record)
        if before is not record and before.text != record.text:
            # Given again with another origin: it has both, as a prefix
            # that several peers see from different origins has.
            by_length[key] = origin_record(before.singles + record.singles, before.sets + record.sets)
        self.taken += 1
        return None

    def lookup(self, text: str) -> Origin:
        """The origin of the longest prefix that holds an address, else its
        range's name and no number."""
        hit = self.cache.get(text)
        if hit is not None:
            return hit
        addr = address_bits(text)
        if addr is not None:
            bits, n = addr
            for length in self.lengths[bits]:
                hit = self.prefixes[bits][length].get(n >> (bits - length))
                if hit is not None:
                    break
        if hit is None:
            hit = Origin(scope_of(text), ())
        self.cache[text] = hit
        return hit

    def load(self, path: str) -> Optional[str]:
        """Reads the table file `path` into this table: text (gzip or bzip2
        compressed too) or an MRT dump.  Returns the line standard error
        gets about its bad lines, or None; raises OSError or AsTableError."""
        data = read_table_start(path)
        taken = self.taken
        if b"\0" in data[:SNIFF_BYTES]:
            del data
            bad, where = self.load_mrt(path), "bgpdump's line"
        else:
            bad, where = self.load_text(data.decode("latin-1")), "line"
        if self.taken == taken:
            raise AsTableError(f"{path}: no usable prefix in it" +
                               (f" ({len(bad)} bad lines; {where} {bad[0].number}: {bad[0].why})" if bad else ""))
        self.files.append(path)
        if not bad:
            return None
        shown = "; ".join(f"{where} {b.number}: {b.why}" for b in bad[:AS_BAD_SHOWN])
        return f"{path}: {len(bad)} bad lines passed over; {shown}" + ("; ..." if len(bad) > AS_BAD_SHOWN else "")

    def load_text(self, text: str) -> list[BadLine]:
        """`PREFIX LENGTH ORIGIN` or `PREFIX/LENGTH ORIGIN` a line, blank
        lines and everything from a # on passed over.  The bad lines."""
        bad = []
        add = self.add
        for number, line in enumerate(text.split("\n"), 1):
            if "#" in line:
                line = line[:line.index("#")]
            fields = line.split()
            if len(fields) == 3 and "/" not in fields[0]:
                problem = add(*fields)
            elif len(fields) == 2 and "/" in fields[0]:
                prefix, _, length = fields[0].partition("/")
                problem = add(prefix, length, fields[1])
            elif not fields:
                continue
            else:
                problem = f"not PREFIX LENGTH ORIGIN nor PREFIX/LENGTH ORIGIN: {line.strip()}"
            if problem:
                # The file was read as Latin-1 so that any byte passes; name
                # it as UTF-8 where it is, and never at length.
                bad.append(BadLine(number, problem.encode("latin-1").decode("utf-8", "replace")[:120]))
        return bad

    def load_mrt(self, path: str) -> list[BadLine]:
        """An MRT dump (a RIB or updates) through `bgpdump -m`: a prefix's
        origin is the last element of each of its entries' AS path (an AS
        set included), different ones making it a prefix of several origins.
        The bad lines of bgpdump's output."""
        bad, seen = read_bgpdump(path)
        for prefix, (number, origins) in seen.items():
            address, _, length = prefix.partition("/")
            problem = self.add(address, length, "_".join(origins))
            if problem:
                bad.append(BadLine(number, problem[:120]))
        bad.sort()
        return bad


def read_table_start(path: str) -> bytes:
    """A table file's bytes, uncompressed; of a compressed file only its
    start until it is known to be text (an MRT dump goes to bgpdump as it
    is, and may be large)."""
    with open(path, "rb") as f:
        head = f.read(3)
        if head[:2] != b"\x1f\x8b" and head != b"BZh":
            return head + f.read()
    try:
        with (gzip.open(path, "rb") if head[:2] == b"\x1f\x8b" else bz2.open(path, "rb")) as g:
            data = g.read(SNIFF_BYTES)
            if b"\0" not in data:
                data += g.read()
    except (OSError, EOFError, ValueError) as e:
        raise AsTableError(f"{path}: not a readable compressed file ({e})") from None
    return data


def read_bgpdump(path: str) -> tuple[list[BadLine], dict[str, tuple[int, dict[str, None]]]]:
    """bgpdump's entries without a prefix and an AS path, and each prefix's
    (bgpdump's first line of it, {origin: None} in the order met)."""
    seen: dict[str, tuple[int, dict[str, None]]] = {}
    bad = []
    with tempfile.TemporaryFile() as errors:
        try:
            proc = subprocess.Popen(["bgpdump", "-m", path], stdout=subprocess.PIPE, stderr=errors,
                                    stdin=subprocess.DEVNULL)
        except FileNotFoundError:
            raise AsTableError(f"{path} is an MRT dump: reading one needs bgpdump "
                               f"(the Debian package bgpdump)") from None
        assert proc.stdout is not None
        with proc.stdout:
            for number, raw in enumerate(proc.stdout, 1):
                fields = raw.decode("latin-1").rstrip("\r\n").split("|")
                # TABLE_DUMP2|time|B|peer|peer AS|prefix|AS path|...; BGP4MP's
                # announcements (A) alike.  Withdrawals and state changes
                # carry no origin.
                if len(fields) < 3 or fields[2] not in ("B", "A"):
                    continue
                if len(fields) < 7 or "/" not in fields[5]:
                    bad.append(BadLine(number, "an entry without a prefix and an AS path"))
                    continue
                hops = fields[6].split()
                # An empty path is a route of the peer's own AS.
                origin = hops[-1] if hops else fields[4]
                seen.setdefault(fields[5], (number, {}))[1][origin] = None
        status = proc.wait()
        if status != 0:
            errors.seek(0)
            said = errors.read().decode("utf-8", "replace").strip().splitlines()
            raise AsTableError(f"{path}: bgpdump exited with status {status}" +
                               (f": {said[-1]}" if said else ""))
    return bad, seen
