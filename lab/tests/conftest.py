"""Fixtures of the lab's tests: the session's Lab, its paths by scenario,
the kovrin binary under test and its copies, and the reference runs that the
timing checks are judged against.

    /usr/bin/python3 -m pytest lab/tests [--kovrin PATH] [-m "not slow"]

Checks marked `lab` build paths in network namespaces and need root; those
marked `kovrin` need --kovrin.  Without either they are skipped.  Every path
is built once per session, the first time a check asks for its scenario,
and the session's Lab tears all of them down at its end: after the last
check, after a failure, on ^C, and on SIGTERM or SIGHUP (turned into ^C).

The timing checks go through `runs.timed` (kvlab.timing): every missed
attempt, with its figures, and the line `lab timing: N checks, M retried,
K attempts missed, F failed` end pytest's output, and --timing-summary FILE
writes them to FILE as well; a run in which more than
kvlab.timing.MISS_SHARE of all attempts missed fails.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import statistics
import tempfile
from pathlib import Path as FsPath

import pytest

from kvlab import gapmodel, netlab, timing
from kvlab.scenarios import CATALOGUE, ipv6_twin, target_addr
from kvlab.train import SOURCE_PORT, Train, measure_size

IS_ROOT = os.geteuid() == 0


def pytest_addoption(parser):
    parser.addoption("--kovrin", metavar="PATH",
                     help="the kovrin binary to check across the lab's paths (without it the kovrin checks are skipped)")
    parser.addoption("--figures", metavar="FILE",
                     help="append what each lab check measured to FILE, one JSON object a line")
    parser.addoption("--timing-summary", metavar="FILE",
                     help="write the timing checks' misses and their summary line to FILE")
    parser.addoption("--kovrin-deb", metavar="DEB",
                     help="the kovrin package that the fleet check's playbook installs (without it that check is skipped)")
    parser.addoption("--fleet-compare", action="store_true",
                     help="the fleet check also times, through the playbook, the campaign that the agents' check "
                          "runs (8 destinations a branch, every host all of them)")
    parser.addoption("--fleet-out", metavar="DIR",
                     help="keep the fleet check's merged campaign, its pictures and its summary in DIR")
    parser.addoption("--exporter", metavar="PATH",
                     help="the kovrin-exporter binary that the monitoring check runs (without it that check is skipped)")
    parser.addoption("--exporter-out", metavar="DIR",
                     help="keep the monitoring check's scraped page, query results, load figures and series in DIR")
    parser.addoption("--agent", metavar="PATH",
                     help="the kovrin-agent binary that the agents' check runs (without it and --queue the campaign is skipped)")
    parser.addoption("--queue", metavar="PATH", help="the kovrin-queue binary that the agents' check runs")
    parser.addoption("--agents-out", metavar="DIR",
                     help="keep the agents' check's collected file, timeline, logs and summary in DIR")


# The timing checks of this run (Runs.timed).
TIMING = timing.Tally()


def pytest_sessionfinish(session):
    """Fails the run when too many timing attempts missed, even if every
    check passed in the end; writes --timing-summary."""
    if TIMING.share_problem() and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    out = session.config.getoption("--timing-summary")
    if out:
        with open(out, "w") as f:
            f.write("".join(line + "\n" for line in TIMING.report()))


def pytest_terminal_summary(terminalreporter):
    if TIMING.checks:
        terminalreporter.write_sep("=", "lab timing")
        for line in TIMING.report():
            terminalreporter.write_line(line)


def pytest_collection_modifyitems(config, items):
    no_root = pytest.mark.skip(reason="needs root to build lab paths")
    no_kovrin = pytest.mark.skip(reason="no --kovrin")
    for item in items:
        if item.get_closest_marker("lab") and not IS_ROOT:
            item.add_marker(no_root)
        elif item.get_closest_marker("kovrin") and not config.getoption("--kovrin"):
            item.add_marker(no_kovrin)


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


@pytest.fixture(scope="session")
def lab():
    """The session's Lab.  pytest tears it down on ^C as at the end; SIGTERM
    and SIGHUP become ^C for the session's length."""
    removed = netlab.cleanup_stale()
    if removed:
        print(f"removed {len(removed)} namespaces left by dead lab runs")
    old = {sig: signal.signal(sig, _interrupt) for sig in (signal.SIGTERM, signal.SIGHUP)}
    lab = netlab.Lab()
    try:
        yield lab
    finally:
        lab.close()
        for sig, handler in old.items():
            signal.signal(sig, handler)


class Paths:
    """Built paths by scenario name, each built on first use.  Scenarios
    that differ only in kovrin's options share one path."""

    def __init__(self, lab: netlab.Lab):
        self.lab = lab
        self.built: dict = {}

    def __getitem__(self, name: str):
        if name not in self.built:
            spec = CATALOGUE[name].path
            same = [p for n, p in self.built.items() if CATALOGUE[n].path == spec]
            self.built[name] = same[0] if same else self.lab.build_path(spec, tag=f"{name[:3]}{len(self.built)}")
        return self.built[name]


@pytest.fixture(scope="session")
def paths(lab):
    return Paths(lab)


@pytest.fixture(scope="session")
def kovrin(request):
    given = request.config.getoption("--kovrin")
    if not given:
        pytest.skip("no --kovrin")
    return os.path.realpath(given)


@pytest.fixture(scope="session")
def nobody_kovrin(kovrin):
    """A copy of the binary that an ordinary user may execute (the build tree may not be)."""
    d = tempfile.mkdtemp(prefix="kvlab-bin-")
    try:
        os.chmod(d, 0o755)
        dst = os.path.join(d, "kovrin")
        shutil.copy(kovrin, dst)
        os.chmod(dst, 0o755)
        yield dst
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def setuid_kovrin(kovrin):
    """A set-user-ID-root copy of the binary, in a fresh directory that every
    user may reach, on a filesystem mounted without nosuid (where the
    set-user-ID bit would be ignored)."""
    for base in dict.fromkeys([tempfile.gettempdir(), "/tmp", "/var/tmp", "/root"]):
        if not os.path.isdir(base) or "nosuid" in mount_options(base) or os.statvfs(base).f_flag & os.ST_NOSUID:
            continue
        if not all(os.stat(p).st_mode & 0o001 for p in [base] + [str(x) for x in FsPath(base).resolve().parents]):
            continue
        d = tempfile.mkdtemp(prefix="kvlab-suid-", dir=base)
        try:
            os.chmod(d, 0o755)
            dst = os.path.join(d, "kovrin")
            shutil.copy(kovrin, dst)
            os.chown(dst, 0, 0)          # before the mode: chown clears the set-user-ID bit
            os.chmod(dst, 0o4755)
            yield os.path.realpath(dst)
        finally:
            shutil.rmtree(d, ignore_errors=True)
        return
    pytest.fail("no directory for a set-user-ID copy: every candidate is mounted nosuid or out of reach")


def mount_options(path: str) -> list[str]:
    """Options of the mount that holds path: the last of the longest mount
    points in /proc/self/mounts that contain it."""
    real, best, options = os.path.realpath(path), "", []
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            if (real == point or real.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, options = point, fields[3].split(",")
    return options


class Runs:
    """What the checks run across the session's paths: the lab's own probes,
    kovrin, and the references of the timing checks.  `note` prints what a
    check measured (pytest shows it with a failure; -rP with a pass) and,
    with --figures, keeps it; `timed` runs a timing check."""

    def __init__(self, lab, paths, request):
        self.lab = lab
        self.paths = paths
        self.request = request
        self.figures_file = request.config.getoption("--figures")
        self.notes: list[str] = []

    @property
    def kovrin(self) -> str:
        return self.request.getfixturevalue("kovrin")

    def note(self, text: str, **figures) -> None:
        print(text)
        self.notes.append(text)
        if self.figures_file:
            with open(self.figures_file, "a") as f:
                f.write(json.dumps({"check": self.request.node.name, "note": text, **figures}) + "\n")

    def timed(self, attempt, what: str = ""):
        """attempt() measured again on a TimingMiss (kvlab.timing.timed),
        counted in the run's tally as this check (and `what` of it)."""
        check = self.request.node.nodeid + (f" {what}" if what else "")
        return timing.timed(attempt, TIMING, check, self.notes,
                            lambda text: self.note(text, miss=text))

    def probe(self, name: str, *args: str, timeout: float = 60) -> dict:
        """labprobe `args` (a command and its destination first) across
        scenario `name`; the guard admits lab destinations only."""
        path = self.paths[name]
        proc = self.lab.run_sender(path.host, netlab.module_argv("labprobe", *args), timeout=timeout, dst=args[1])
        assert proc.returncode == 0, f"labprobe {args[0]} failed ({proc.returncode}): {proc.stderr.strip()}"
        return json.loads(proc.stdout)

    def scenario(self, name: str, family: int = 4):
        """The scenario, or its IPv6 twin (scenarios.ipv6_twin)."""
        return ipv6_twin(CATALOGUE[name]) if family == 6 else CATALOGUE[name]

    def run_kovrin(self, name: str, *options: str, user: str | None = None, text: bool = False, family: int = 4):
        """kovrin across scenario `name` (at its IPv6 destination with
        family 6); its report is the --json document unless `text` asks for
        the text report."""
        path = self.paths[name]
        sc = CATALOGUE[name]
        binary = self.request.getfixturevalue("nobody_kovrin") if user else self.kovrin
        form = [] if text else ["--json"]
        dst = target_addr(sc, path, family)
        return self.lab.run_on_path(path, [binary, *sc.kovrin_args, *options, *form, dst],
                                    timeout=120, user=user, dst=dst)

    def traceroute(self, name: str, family: int = 6, max_hops: int | None = None) -> list[str | None]:
        """Debian's traceroute from scenario `name`'s host to its destination
        (-4 or -6, numeric, one probe per hop): the address that answered
        each hop, None for a hop without an answer ("*")."""
        path = self.paths[name]
        sc = CATALOGUE[name]
        dst = target_addr(sc, path, family)
        hops = max_hops or min(path.spec.routers + 1, 30)
        binary = netlab.find_program("traceroute", "traceroute")
        proc = self.lab.run_sender(path.host, [binary, f"-{family}", "-n", "-q", "1", "-w", "1", "-m", str(hops), dst],
                                   timeout=60, dst=dst)
        assert proc.returncode == 0, f"traceroute -{family} failed ({proc.returncode}): {proc.stderr.strip()}"
        return parse_traceroute(proc.stdout)

    def reference_train(self, name: str, run_train: Train, family: int = 4, sport: int = SOURCE_PORT) -> dict:
        """The lab's own train across scenario `name`, laid out as kovrin's
        (`run_train`'s heads, load and tails; no echo probes), sent from
        kovrin's source port (or `sport`) over this family: labprobe's JSON
        result."""
        return self.probe(name, "train", self.paths[name].dest_addr_of(family), "-e", str(run_train.end),
                          "-l", str(run_train.load), "-s", str(run_train.size), "--sport", str(sport))

    def path_pace(self, name: str, run_train: Train, family: int = 4) -> tuple[float, list]:
        """How slowly scenario `name`'s bottleneck passes a train this
        minute: the reference train's gaps after the bottleneck over the
        train model's (gapmodel.TBF), their median.  1.0 is the model's
        rate; a noisy minute on a shared machine reads 1.2 and more.  Also
        the reference's gaps by hop."""
        sc = CATALOGUE[name]
        ref = self.reference_train(name, run_train, family)
        ref_train = Train(end=run_train.end, load=run_train.load, size=run_train.size, echo=0,
                          measure=measure_size(family))
        gaps = [h["gap_us"] for h in ref["hops"]]
        routers = sc.path.routers
        paces = [g / gapmodel.TBF.gap_us(sc.expect.rate_bit, i + 1, ref_train)
                 for i, g in enumerate(gaps[:routers]) if i >= sc.expect.choke_hop and g]
        assert paces, f"the reference train across {name} has no gap after the bottleneck: {gaps[:routers]}"
        return statistics.median(paces), gaps

    def send_interval(self, name: str, count: int, size: int) -> float:
        """Median interval (us) of a bare sendto loop of `count` load
        packets of `size` bytes from the path's host (tools/sendloop.c)."""
        path = self.paths[name]
        proc = self.lab.run_sender(path.host, netlab.sendloop_argv(path.dest_addr, count, size, self.lab.tools_dir),
                                   timeout=60)
        assert proc.returncode == 0, f"sendloop failed: {proc.stderr.strip()}"
        fields = proc.stdout.split()
        return float(fields[fields.index("median_us") + 1])


def parse_traceroute(text: str) -> list[str | None]:
    """Hop addresses of `traceroute -n -q 1` output (its first line is the
    header): one per hop line, None for "*"."""
    hops = []
    for line in text.splitlines()[1:]:
        fields = line.split()
        if not fields or not fields[0].isdigit():
            continue
        hops.append(None if fields[1] == "*" else fields[1])
    return hops


@pytest.fixture
def runs(lab, paths, request):
    return Runs(lab, paths, request)

