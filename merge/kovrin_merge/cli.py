"""kovrin-merge's command line: the arguments, the tables, the merge, and
what goes to standard output, -o OUT and standard error."""

from __future__ import annotations

import argparse
import json
import os
import sys
from dataclasses import dataclass
from typing import Optional

from .as_table import AsTable, AsTableError
from .lines import Merge, Refused, default_vantages, read_lines, read_targets, split_operand
from .summary import Summary

PROG = "kovrin-merge"
INCOMPLETE = 3


def say(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr)


def parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(prog=PROG, description="joins many vantage hosts' campaign JSON Lines into one")
    ap.add_argument("files", nargs="+", metavar="[VANTAGE=]FILE",
                    help="a host's campaign output (- for standard input)")
    ap.add_argument("-o", "--output", help="the merged file (default: standard output)")
    ap.add_argument("--complete", action="store_true",
                    help="exit 3 when a line could not be read or a destination has no complete line")
    ap.add_argument("--targets", action="append", default=[], metavar="[VANTAGE=]FILE",
                    help="every vantage point (or the one named) should have a line for every target of FILE")
    ap.add_argument("--vantages", action="append", default=[], metavar="NAMES",
                    help="these vantage points (separated by commas or blanks) should each have a line")
    ap.add_argument("--split", action="store_true",
                    help="the targets were shared out: each target of a --targets FILE at one vantage point at least")
    told = ap.add_mutually_exclusive_group()
    told.add_argument("--summary", action="store_true",
                      help="where the bottlenecks lie, as tables on standard output (the merged lines only with -o)")
    told.add_argument("--summary-json", action="store_true", help="the same as one JSON document")
    ap.add_argument("--summary-plot", metavar="PICTURE", help="the same as a picture, .png or .svg")
    ap.add_argument("--as-table", action="append", default=[], metavar="FILE",
                    help="the ASes of the routers from this prefix-to-AS table (text or MRT); may be repeated")
    return ap


@dataclass(frozen=True)
class Options:
    """The command line, checked."""
    files: list[str]
    output: Optional[str]
    complete: bool
    targets: list[str]
    listed: list[str]          # the vantage points of --vantages, each once
    split: bool
    summary: bool
    summary_json: bool
    summary_plot: Optional[str]
    as_tables: list[str]

    @property
    def summarise(self) -> bool:
        return bool(self.summary or self.summary_json or self.summary_plot)


def parse_options(argv: list[str]) -> Options:
    """The options; exits 2 (argparse's error) where they do not go together."""
    ap = parser()
    args = ap.parse_args(argv)
    if args.as_table and not (args.summary or args.summary_json or args.summary_plot):
        ap.error("--as-table is for --summary, --summary-json or --summary-plot")
    if args.summary_plot is not None and os.path.splitext(args.summary_plot)[1].lower() not in (".png", ".svg"):
        ap.error(f"--summary-plot {args.summary_plot}: the picture must end in .png or .svg")
    listed: list[str] = []
    for names in args.vantages:
        for v in names.replace(",", " ").split():
            if v not in listed:
                listed.append(v)
    return Options(args.files, args.output, args.complete, args.targets, listed, args.split, args.summary,
                   args.summary_json, args.summary_plot, args.as_table)


def load_tables(paths: list[str]) -> Optional[AsTable]:
    """The tables of --as-table, added up, their bad lines said; None
    (said) where one cannot be read or has no usable prefix."""
    table = AsTable()
    for path in paths:
        try:
            said = table.load(path)
        except OSError as e:
            say(f"{e.filename or path}: {e.strerror or e}")
            return None
        except AsTableError as e:
            say(str(e))
            return None
        if said:
            say(said)
    return table


@dataclass
class Outcome:
    """The merge and what it lacks: targets of --targets without a line,
    vantage points of --vantages without one."""
    merge: Merge
    missing: int
    absent: int


def merge_files(opts: Options) -> Outcome:
    """Reads the files and the targets; raises OSError or Refused."""
    merge = Merge()
    operands = [split_operand(operand) for operand in opts.files]
    for operand, default in zip(operands, default_vantages(operands)):
        path = operand.path
        merge.add_file("standard input" if path == "-" else path, operand.vantage, default, read_lines(path))
    missing = 0
    for targets in opts.targets:
        operand = split_operand(targets)
        missing += merge.expect(operand.vantage, read_targets(operand.path), operand.path, opts.listed, opts.split)
    return Outcome(merge, missing, 0)


def write_outputs(opts: Options, merge: Merge, told: Optional[str]) -> None:
    """The merged lines to -o OUT, else to standard output where no summary
    takes its place; raises OSError."""
    text = "".join(line + "\n" for line in merge.lines()).encode("utf-8")
    if opts.output:
        with open(opts.output, "wb") as f:
            f.write(text)
    if told is not None:
        sys.stdout.buffer.write(told.encode("utf-8"))
    elif not opts.output:
        sys.stdout.buffer.write(text)
    sys.stdout.buffer.flush()


def report(opts: Options, done: Outcome) -> None:
    """Every line not kept, then the summary line, on standard error."""
    merge = done.merge
    without = sum(1 for k in merge.kept.values() if not k.complete)
    for note in merge.notes:
        say(note)
    say(f"{len(merge.order)} vantage points, {len(merge.kept) - without} of {len(merge.kept)} "
        f"destination lines complete; {merge.unreadable} lines not read, {merge.incomplete} incomplete lines, "
        f"{done.missing} targets without a line" + (f", {done.absent} vantage points of --vantages without a line"
                                                    if opts.listed else ""))


def main(argv: list[str]) -> int:
    opts = parse_options(argv)
    if opts.summary_plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            say("--summary-plot needs matplotlib (the Debian package python3-matplotlib)")
            return 1
    table = None
    if opts.as_tables:
        table = load_tables(opts.as_tables)
        if table is None:
            return 1
    try:
        done = merge_files(opts)
    except OSError as e:
        say(f"{e.filename}: {e.strerror}")
        return 1
    except Refused as e:
        say(str(e))
        return 2
    done.absent = done.merge.expect_vantages(opts.listed)

    # The summary's text or JSON takes standard output's place; the merged
    # lines then go to -o alone.
    told = None
    if opts.summarise:
        summary = Summary.of(done.merge, table, opts.listed)
        if opts.summary:
            told = summary.text()
        elif opts.summary_json:
            told = json.dumps(summary.document(), separators=(",", ":"), ensure_ascii=False) + "\n"
        if opts.summary_plot:
            from .picture import draw_summary
            try:
                draw_summary(summary, opts.summary_plot)
            except OSError as e:
                say(f"{opts.summary_plot}: {e.strerror or e}")
                return 1
    try:
        write_outputs(opts, done.merge, told)
    except OSError as e:
        say(f"write error: {e.strerror}")
        return 1
    report(opts, done)
    m = done.merge
    if opts.complete and (m.unreadable or m.without_complete(opts.split) or done.missing or done.absent):
        return INCOMPLETE
    return 0


def run(argv: list[str]) -> int:
    """main, with a closed standard output said as a write error."""
    try:
        return main(argv)
    except BrokenPipeError:
        print(f"{PROG}: write error: Broken pipe", file=sys.stderr)
        return 1
