"""Reading the hosts' campaign files and merging their lines: one line kept
per vantage point and destination, every other line named."""

from __future__ import annotations

import json
import os
import sys
from dataclasses import dataclass, field
from typing import Any, Iterator, Optional, Sequence

from .records import SCHEMA, CampaignLine


class Refused(Exception):
    """A merge that cannot be made as asked (exit 2)."""


@dataclass(frozen=True, slots=True)
class Operand:
    """A [VANTAGE=]FILE operand: the vantage name given, if any, and the path."""
    vantage: Optional[str]
    path: str


@dataclass(slots=True)
class Kept:
    """The line kept for a vantage point and destination: its text with
    "vantage" first, its record, and where it was read (FILE:LINE)."""
    text: str
    line: CampaignLine
    where: str

    @property
    def complete(self) -> bool:
        return self.line.complete


@dataclass(frozen=True, slots=True)
class Missing:
    """A target of --targets without a line: at a vantage point, or (None)
    at any vantage point of a split campaign."""
    vantage: Optional[str]
    target: str


@dataclass
class Merge:
    """The lines kept and the problems seen, per (vantage, target)."""
    order: dict[str, dict[str, None]] = field(default_factory=dict)   # vantage -> its targets in first-seen order
    kept: dict[tuple[str, str], Kept] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)     # what is said on standard error
    unreadable: int = 0      # lines that do not parse or are no campaign line
    incomplete: int = 0      # incomplete lines read (superseded or not)
    missing: list[Missing] = field(default_factory=list)

    def note(self, text: str) -> None:
        self.notes.append(text)

    def add_file(self, name: str, vantage: Optional[str], default: str | Refused, lines: list[bytes]) -> None:
        """default: the file's own vantage name, for lines that name none;
        a Refused, raised when a line needs it, where no name tells the file
        apart from another."""
        for number, raw in enumerate(lines, 1):
            where = f"{name}:{number}"
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError as e:
                self.unreadable += 1
                self.note(f"{where}: not UTF-8 (byte 0x{raw[e.start]:02x} at column {e.start + 1})")
                continue
            reason, obj = parse_line(text)
            if obj is None:
                self.unreadable += 1
                self.note(f"{where}: {reason}")
                continue
            line = CampaignLine.of(obj)
            v = vantage or line.vantage or default
            if isinstance(v, Refused):
                raise v
            if not isinstance(v, str) or not v:
                self.unreadable += 1
                self.note(f"{where}: its vantage member is not a name")
                continue
            self.keep(v, Kept(with_vantage(text, obj, v), line, where))

    def keep(self, v: str, new: Kept) -> None:
        """Keeps a vantage point's line of a destination, unless it is
        incomplete and a complete one is kept already."""
        target = new.line.target
        self.order.setdefault(v, {}).setdefault(target, None)
        before = self.kept.get((v, target))
        if not new.complete:
            self.incomplete += 1
            why = new.line.error or "stopped"
            if before and before.complete:
                self.note(f"{new.where}: {v} {target}: incomplete ({why}), passed over: complete at {before.where}")
                return
            self.note(f"{new.where}: {v} {target}: incomplete ({why})")
        elif before and before.complete:
            self.note(f"{new.where}: {v} {target}: complete again, kept instead of {before.where}")
        self.kept[(v, target)] = new

    def expect(self, vantage: Optional[str], targets: list[str], source: str, listed: Sequence[str] = (),
               split: bool = False) -> int:
        """The targets without a line: at the vantage point named, else at
        every vantage point seen or listed, or (split) at all of them."""
        if split and not vantage:
            have = {target for _, target in self.kept}
            absent = [t for t in targets if t not in have]
            for target in absent:
                self.missing.append(Missing(None, target))
                self.note(f"{target}: no line at any vantage point (a target of {source})")
            return len(absent)
        names = [vantage] if vantage else list(self.order) + [v for v in listed if v not in self.order]
        missing = 0
        for v in names:
            for target in targets:
                if (v, target) not in self.kept:
                    missing += 1
                    self.missing.append(Missing(v, target))
                    self.note(f"{v} {target}: no line (a target of {source})")
        return missing

    def expect_vantages(self, listed: Sequence[str]) -> int:
        """The vantage points listed that have no line."""
        missing = [v for v in listed if v not in self.order]
        for v in missing:
            self.note(f"{v}: no line (a vantage point of --vantages)")
        return len(missing)

    def without_complete(self, split: bool = False) -> int:
        """Lines kept incomplete; with split, only those of destinations
        that no vantage point has complete."""
        done = {target for (_, target), k in self.kept.items() if k.complete} if split else set()
        return sum(1 for (_, target), k in self.kept.items() if not k.complete and target not in done)

    def in_order(self) -> Iterator[tuple[str, Kept]]:
        """(vantage, its line) by vantage name, then by the destinations'
        first appearance."""
        for v in sorted(self.order):
            for target in self.order[v]:
                yield v, self.kept[(v, target)]

    def lines(self) -> Iterator[str]:
        for _, k in self.in_order():
            yield k.text


def reject_constant(name: str) -> None:
    raise ValueError(f"{name} is not JSON")


def parse_line(text: str) -> tuple[str, Optional[dict[str, Any]]]:
    """("", the object) for a campaign line, else (why not, None)."""
    if not text.strip():
        return "an empty line", None
    try:
        obj = json.loads(text, parse_constant=reject_constant)
    except (ValueError, RecursionError) as e:
        return f"not a whole JSON line ({e})", None
    if not isinstance(obj, dict):
        return "not a JSON object", None
    if obj.get("schema") != SCHEMA:
        return f"not a campaign line (schema {json.dumps(obj.get('schema'))[:40]})", None
    if not isinstance(obj.get("target"), str):
        return "a campaign line without its target", None
    return "", obj


def with_vantage(text: str, obj: dict[str, Any], vantage: str) -> str:
    """The line with "vantage" first.  A line without one is kept as
    written after it, byte for byte; a line that has one (a merged file
    read again) is written anew."""
    name = json.dumps(vantage)
    if "vantage" not in obj:
        body = text.lstrip()[1:]
        return '{"vantage":' + name + ("," if body.lstrip() != "}" else "") + body
    rest = {k: val for k, val in obj.items() if k != "vantage"}
    return json.dumps({"vantage": vantage, **rest}, separators=(",", ":"))


def default_vantage(name: str) -> str:
    base = os.path.basename(name)
    for end in (".jsonl", ".json"):
        if base.endswith(end) and len(base) > len(end):
            return base[: -len(end)]
    return base


def default_vantages(operands: list[Operand]) -> list[str | Refused]:
    """Each [VANTAGE=]FILE operand's own vantage name, for lines that name
    none: the file's name, or its folder's where two files' names are the
    same (hostA/campaign.jsonl, hostB/campaign.jsonl), so that no two hosts'
    lines become one vantage point; a Refused where the folders' names are
    the same too.  A name given with VANTAGE= counts as taken."""
    named: list[Optional[str]] = [o.vantage for o in operands if o.vantage]
    bases = [None if o.vantage else default_vantage(o.path) for o in operands]
    out: list[str | Refused] = []
    for o, base in zip(operands, bases):
        if o.vantage or o.path == "-":
            out.append(o.vantage or default_vantage("standard input"))
        elif bases.count(base) + named.count(base) > 1:
            out.append(os.path.basename(os.path.dirname(os.path.abspath(o.path))))
        else:
            out.append(default_vantage(o.path))
    # In order: a name already refused clashes with none after it.
    for i, o in enumerate(operands):
        if o.vantage or o.path == "-":
            continue
        clash = [p.path for j, p in enumerate(operands) if j != i and out[j] == out[i]]
        if clash:
            out[i] = Refused(f"{o.path} and {clash[0]} would both be vantage point {out[i]!r}: "
                             f"name them with VANTAGE=FILE")
    return out


def split_operand(operand: str) -> Operand:
    """A [VANTAGE=]FILE operand; a name holds no /."""
    name, eq, path = operand.partition("=")
    if eq and name and "/" not in name and path:
        return Operand(name, path)
    return Operand(None, operand)


def read_lines(path: str) -> list[bytes]:
    """The file's lines as bytes, ended by a newline alone (kovrin writes
    U+2028 and its kind inside a line as they are), a carriage return before
    it dropped."""
    if path == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(path, "rb") as f:
            data = f.read()
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines]


def read_targets(path: str) -> list[str]:
    out: list[str] = []
    for raw in read_lines(path):
        t = raw.decode("utf-8", "surrogateescape").split("#", 1)[0].strip()
        if t and t not in out:
            out.append(t)
    return out
