"""kovrin-plot: draws a kovrin report or survey.

    kovrin-plot FILE.json -o PICTURE.png|PICTURE.svg [--title TEXT]

FILE (- for standard input) is the --json document of one kovrin run
(schema kovrin-report) or of a survey (kovrin-survey, `kovrin --trains N
--json`).  Per hop, in the upper panel on a logarithmic gap axis, the
picture shows the measured gap (in a survey every train's, their median and
interquartile range), the detection's cleaned gap (its steps; the median
over the trains of a survey) and the choke points with their rank and
detection rate; in the lower panel, on a logarithmic axis of its own, the
rate estimate.  A survey's bottleneck and the answer of kovrin's edge
analysis are marked each with its rate estimate (the host's own link left
of hop 0); without them (a single run, an older survey) the rate estimate
is written at the first choke point.  The labels name the rate estimate
(every byte of the train, with link overhead) and, in brackets, the text
report's bound (the load bytes alone, lower by design).  The hop axis
names each hop's router, by its -x name where the document has one.
The title names the destination, dotted IPv4 or IPv6 text as the document
has it.  The format follows the picture's ending.

A merged campaign (kovrin-merge's JSON Lines, every line with a `vantage`)
is drawn as a table instead: destinations against vantage points, each
cell coloured by the rate estimate of the survey's bottleneck and naming
its hop, hatched where the survey named no bottleneck, crossed where the
line is incomplete or missing, outlined where the edge analysis names
another hop.

Exit status: 0 picture written, 1 the input is unreadable or the picture
cannot be written, 2 wrong command line.
"""

import argparse
import os
import sys
from typing import NoReturn

from .campaign import CampaignPicture
from .inputs import BadDocument, load, merged_campaign
from .survey import Picture

PROG = "kovrin-plot"


def fail(message: str, status: int = 1) -> NoReturn:
    print(f"{PROG}: {message}", file=sys.stderr)
    sys.exit(status)


def read(name: str, shown_name: str) -> str:
    """The file's text (- for standard input); a file that cannot be read or
    is no UTF-8 ends the program with a message."""
    try:
        if name == "-":
            if sys.stdin is None:
                fail(f"{shown_name}: not open")
            data = sys.stdin.buffer.read()
        else:
            with open(name, "rb") as f:
                data = f.read()
    except OSError as e:
        fail(f"{shown_name}: {e.strerror or e}")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        fail(f"{shown_name}: not UTF-8 text (byte {data[e.start]:#04x} at offset {e.start})")


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(prog=PROG, description="draws a kovrin report or survey (--json)")
    ap.add_argument("file", help="the --json document (- for standard input)")
    ap.add_argument("-o", "--output", required=True, help="the picture, .png or .svg")
    ap.add_argument("--title")
    a = ap.parse_args(argv)
    if os.path.splitext(a.output)[1].lower() not in (".png", ".svg"):
        fail(f"{a.output}: the picture must end in .png or .svg", 2)
    if a.title is not None:
        try:
            a.title.encode("utf-8")
        except UnicodeEncodeError:
            fail("--title is not UTF-8 text", 2)
    name = "(standard input)" if a.file == "-" else a.file
    picture: CampaignPicture | Picture
    try:
        data = read(a.file, name)
        lines = merged_campaign(data)
        picture = CampaignPicture(lines) if lines is not None else Picture(load(data))
    except BadDocument as e:
        fail(f"{name}: {e}")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        fail("needs matplotlib (the Debian package python3-matplotlib)")
    try:
        picture.draw(a.output, a.title)
    except OSError as e:
        fail(f"{a.output}: {e.strerror or e}")
    return 0
