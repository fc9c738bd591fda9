"""kovrin --live on a terminal (as root, with --kovrin; Debian's tmux).

tmux runs kovrin in a pane of a set size inside the host namespace of the
lab's bottleneck path, started through the lab's guard; the check reads
the pane with capture-pane and types with send-keys.  A few strong checks
on the screens, not a copy of every frame:

* a survey: the header, a row per hop, the bottleneck line once the step is
  seen (at the path's shaped link, marked), then the ordinary report after
  the view, and the exit status as without it;
* q in the middle of a survey: the view ends, the report of the trains so
  far follows with a line that says so, and kovrin exits 4;
* a resize to 60x15 and back: every line within the pane, the header
  still there; smaller than the view needs: it says so;
* a campaign: a row per destination in flight and the totals; 1 opens a
  destination's hops; q leaves "complete": false lines as a stop does;
* TERM=dumb and a redirected output: the plain behaviour, no screen.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import time
import uuid

import pytest

from kvlab.scenarios import CATALOGUE

pytestmark = [pytest.mark.lab, pytest.mark.kovrin]

COLUMNS, LINES = 120, 40
TRAINS = 8


class Pane:
    """A tmux server of its own (a socket named for the run) with one pane."""

    def __init__(self, lab, ns: str, work: str):
        self.lab = lab
        self.ns = ns
        self.work = work
        self.socket = f"kvlab-live-{uuid.uuid4().hex[:8]}"

    def tmux(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, check=check,
                              timeout=20)

    def start(self, shell_line: str, dst: list[str], term: str = "xterm-256color") -> None:
        """shell_line run in the pane (inside the lab namespace); its exit
        status goes to WORK/status."""
        line = f"{shell_line}; echo $? > {self.work}/status; sleep 600"
        argv = ["env", f"TERM={term}", "tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                "-x", str(COLUMNS), "-y", str(LINES), "sh", "-c", line]
        self.lab.run_sender(self.ns, argv, dst=dst, timeout=30).check_returncode()

    def screen(self) -> list[str]:
        return self.tmux("capture-pane", "-p").stdout.splitlines()

    def history(self) -> str:
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-E", "-").stdout

    def keys(self, *keys: str) -> None:
        self.tmux("send-keys", *keys)

    def resize(self, columns: int, lines: int) -> None:
        self.tmux("resize-window", "-x", str(columns), "-y", str(lines))

    def wait_for(self, pattern: str, timeout: float) -> list[str] | None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen()
            if any(re.search(pattern, line) for line in lines):
                return lines
            time.sleep(0.2)
        return None

    def status(self, timeout: float) -> int | None:
        deadline = time.monotonic() + timeout
        path = os.path.join(self.work, "status")
        while time.monotonic() < deadline:
            if os.path.exists(path):
                text = open(path).read().strip()
                if text:
                    return int(text)
            time.sleep(0.2)
        return None

    def close(self) -> None:
        self.tmux("kill-server", check=False)


@pytest.fixture
def pane(runs):
    path = runs.paths["bottleneck"]
    work = tempfile.mkdtemp(prefix="kvlab-live-")
    os.chmod(work, 0o755)
    p = Pane(runs.lab, path.host, work)
    try:
        yield p, path
    finally:
        p.close()
        shutil.rmtree(work, ignore_errors=True)


def test_live_survey_bottleneck_then_report(pane, kovrin):
    if not shutil.which("tmux"):
        pytest.skip("tmux is missing (Debian's tmux)")
    p, path = pane
    sc = CATALOGUE["bottleneck"]
    choke = sc.expect.choke_hop
    p.start(f"{kovrin} {' '.join(sc.kovrin_args)} --trains {TRAINS} --ask-all --live {path.dest_addr}",
            dst=[path.dest_addr])
    mid = p.wait_for(r"^bottleneck: hop %02d" % choke, 60)
    assert mid is not None, "no bottleneck line on the screen:\n" + "\n".join(p.screen())
    assert re.search(r"^kovrin: survey of %s" % re.escape(path.dest_addr), mid[0]), mid[0]
    rows = [line for line in mid if re.match(r"^\d\d[ >*] ", line)]
    assert len(rows) == len(path.routers), f"{len(rows)} hop rows for {len(path.routers)} routers:\n" + "\n".join(mid)
    assert rows[choke].startswith("%02d>" % choke), f"the bottleneck's row is not marked: {rows[choke]}"
    # A resize to 60x15 and back: nothing past the pane's edge, the header kept.
    p.resize(60, 15)
    time.sleep(1.0)
    small = p.screen()
    assert all(len(line) <= 60 for line in small) and small[0].startswith("kovrin: survey of"), "\n".join(small)
    p.resize(50, 10)
    time.sleep(1.0)
    assert "the live view needs" in p.screen()[0], "\n".join(p.screen())
    p.resize(COLUMNS, LINES)
    status = p.status(120)
    assert status == 0, f"kovrin --live ended with {status}:\n{p.history()}"
    report = p.history()
    assert re.search(r"^survey of %s: %d trains" % (re.escape(path.dest_addr), TRAINS), report, re.M), report
    assert re.search(r"^bottleneck: hop %02d" % choke, report, re.M), report


def test_live_q_stops_with_the_trains_so_far(pane, kovrin):
    if not shutil.which("tmux"):
        pytest.skip("tmux is missing (Debian's tmux)")
    p, path = pane
    sc = CATALOGUE["bottleneck"]
    p.start(f"{kovrin} {' '.join(sc.kovrin_args)} --trains 50 --ask-all --live {path.dest_addr}",
            dst=[path.dest_addr])
    assert p.wait_for(r"train [3-9] of 50", 60) is not None, "\n".join(p.screen())
    p.keys("q")
    status = p.status(30)
    report = p.history()
    # The report of the trains that ran, a line that says so, exit 4 as a
    # stopped campaign.
    assert status == 4, f"status {status}:\n{report}"
    m = re.search(r"^survey of %s: (\d+) trains" % re.escape(path.dest_addr), report, re.M)
    assert m and 3 <= int(m.group(1)) < 50, report
    assert re.search(r"^kovrin: stopped after %s of 50 trains" % m.group(1), report, re.M), report


def test_live_campaign_rows_open_and_stop(pane, kovrin):
    if not shutil.which("tmux"):
        pytest.skip("tmux is missing (Debian's tmux)")
    p, path = pane
    sc = CATALOGUE["bottleneck"]
    targets = [path.dest_addr, path.router_addr(6), path.router_addr(5)]
    tfile = os.path.join(p.work, "targets")
    with open(tfile, "w") as f:
        f.write("\n".join(targets) + "\n")
    out = os.path.join(p.work, "campaign.jsonl")
    p.start(f"{kovrin} {' '.join(sc.kovrin_args)} --trains 2 --jobs 3 --targets {tfile} --live | cat > {out}",
            dst=targets)
    # Output through a pipe is no terminal: the plain campaign, no screen.
    assert p.status(120) == 0, p.history()
    assert not any("kovrin: campaign of" in line for line in p.screen()), "\n".join(p.screen())
    with open(out) as f:
        text = f.read()
    assert text.count('"complete":true') == 3, text[-2000:]
    os.remove(os.path.join(p.work, "status"))
    p.close()
    p.socket += "b"
    p.start(f"{kovrin} {' '.join(sc.kovrin_args)} --trains 30 --jobs 3 --targets {tfile} --live", dst=targets)
    rows = p.wait_for(r"^kovrin: campaign of .*3 in flight", 60)
    assert rows is not None, "\n".join(p.screen())
    assert sum(1 for line in rows if re.match(r"^[1-3] +\d", line)) == 3, "\n".join(rows)
    p.keys("1")
    assert p.wait_for(r"^kovrin: survey of ", 10) is not None, "\n".join(p.screen())
    p.keys("Escape")
    assert p.wait_for(r"^kovrin: campaign of ", 10) is not None, "\n".join(p.screen())
    p.keys("q")
    assert p.status(60) is not None, "\n".join(p.screen())
    lines = [line for line in p.history().splitlines() if line.startswith('{"schema":"kovrin-campaign"')]
    assert lines and any('"complete":false' in line for line in lines), p.history()


def test_live_falls_back_without_a_screen(pane, kovrin):
    if not shutil.which("tmux"):
        pytest.skip("tmux is missing (Debian's tmux)")
    p, path = pane
    sc = CATALOGUE["bottleneck"]
    out = os.path.join(p.work, "report.txt")
    p.start(f"{kovrin} {' '.join(sc.kovrin_args)} --trains 2 --ask-all --live {path.dest_addr} > {out}",
            dst=[path.dest_addr])
    assert p.status(60) == 0
    text = open(out, encoding="utf-8", errors="replace").read()
    assert text.startswith(f"survey of {path.dest_addr}") and "\x1b" not in text, text[:400]
    os.remove(os.path.join(p.work, "status"))
    p.close()
    p.socket += "d"
    p.start(f"{kovrin} {' '.join(sc.kovrin_args)} --trains 2 --ask-all --live {path.dest_addr}",
            dst=[path.dest_addr], term="dumb")
    assert p.status(60) == 0
    history = p.history()
    assert "kovrin: survey of" not in history and re.search(r"^survey of ", history, re.M), history
