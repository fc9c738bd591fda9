"""kovrin-exporter's two processes and their privilege, in the lab (as root,
with --exporter PATH; util-linux's setpriv).

On a two-router lab path the exporter surveys the destination, started in
the path's host namespace in the two ways it is meant to be:

* as the systemd unit starts it (DynamicUser, AmbientCapabilities=
  CAP_NET_RAW), simulated with setpriv: the user nobody, CAP_NET_RAW in its
  inheritable and ambient sets, no user: in the configuration;
* as root, with `user: nobody`.

Either way the process that serves HTTP holds no raw socket (its socket
inodes against the namespace's /proc/net/raw and raw6) and no capability,
and runs as nobody; the prober process, its child, holds the raw sockets,
runs as nobody with no capability left (effective, permitted, inheritable
and ambient; started as root, the bounding set too), and its surveys reach
/metrics.  Then:

* a changed icmp_budget on SIGHUP is applied and said;
* SIGTERM to the server ends both processes within a second, status 0;
* the prober process killed ends the server with status 1 within a second;
* the server killed ends the prober process within a second.

    sudo /usr/bin/python3 -m pytest lab/tests/test_exporter_privsep.py --exporter build/release/exporter/kovrin-exporter
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path as FsPath

import pytest

from kvlab import monitor, netlab
from kvlab.pathspec import LabError, PathSpec, link_addr

pytestmark = pytest.mark.lab

PORT = 9771
NOBODY = 65534
# The unit's privilege, as setpriv gives it to an ordinary user.
UNIT_LIKE = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "--inh-caps=+net_raw", "--ambient-caps=+net_raw"]
STOP_WITHIN = 1.0        # seconds from a signal to both processes gone
SURVEY_WITHIN = 40.0     # seconds to the first survey on /metrics
CAP_SETS = ("CapInh", "CapPrm", "CapEff", "CapAmb")


@pytest.fixture(scope="module")
def setup(request, lab):
    exporter = request.config.getoption("--exporter")
    if not exporter:
        pytest.skip("no --exporter: the privilege check runs kovrin-exporter")
    for program in ("setpriv",):
        if not shutil.which(program):
            pytest.skip(f"{program} is missing")
    work = FsPath(tempfile.mkdtemp(prefix="kvlab-privsep-"))
    try:
        work.chmod(0o755)               # nobody runs the copy and reads the configuration
        binary = work / "kovrin-exporter"
        shutil.copy(exporter, binary)
        binary.chmod(0o755)
        try:
            path = lab.build_path(PathSpec(routers=2), tag="psep")
        except LabError as e:
            if "ip netns add" in str(e):
                pytest.skip(f"this machine cannot make network namespaces: {e}")
            raise
        yield {"lab": lab, "path": path, "work": work, "binary": str(binary), "host_addr": link_addr(0, 0)}
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Exporter:
    """One exporter run in the path's host namespace."""

    def __init__(self, setup, name: str, user: str | None, wrapper: list[str] | None, budget: str = "20/40"):
        self.setup = setup
        self.work = setup["work"]
        self.config = self.work / f"{name}.yml"
        self.log_path = self.work / f"{name}.log"
        self.target = {"name": "d", "destination": setup["path"].dest_addr, "interval": 2, "trains": 2,
                       "link_overhead": 14}
        self.user = user
        self.write_config(budget)
        self.log = open(self.log_path, "w")
        self.proc = setup["lab"].start_sender(
            setup["path"].host, [setup["binary"], "--config", str(self.config)], cpu=None, wrapper=wrapper,
            dst=setup["path"].dest_addr, stdout=self.log, stderr=subprocess.STDOUT)
        self.server = self.proc.pid     # the guard's chain execs into the exporter
        self.prober = self.wait_for_prober()

    def write_config(self, budget: str) -> None:
        self.config.write_text(monitor.exporter_config(f"{self.setup['host_addr']}:{PORT}", [self.target], budget,
                                                       user=self.user))
        self.config.chmod(0o644)

    def said(self) -> str:
        return self.log_path.read_text()

    def wait_for_prober(self) -> int:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"the exporter ended ({self.proc.returncode}): {self.said()}")
            if comm(self.server) == "kovrin-exporter" and "listening on" in self.said():
                kids = [p for p in children(self.server) if comm(p) == "kovrin-exporter"]
                if kids:
                    return kids[0]
            time.sleep(0.05)
        pytest.fail(f"no prober process under {self.server}: {self.said()}")

    def metrics(self) -> str:
        url = f"http://{self.setup['host_addr']}:{PORT}/metrics"
        r = self.setup["lab"].run_sender(self.setup["path"].host, netlab.module_argv("monitor", "get", url), cpu=None,
                                         timeout=15)
        return r.stdout

    def wait_for_survey(self) -> str:
        deadline = time.monotonic() + SURVEY_WITHIN
        page = ""
        while time.monotonic() < deadline:
            page = self.metrics()
            if re.search(r'^kovrin_survey_success\{[^}]*target="d"[^}]*\} 1$', page, re.M):
                return page
            time.sleep(0.5)
        pytest.fail(f"no survey on /metrics within {SURVEY_WITHIN} s: {page[:500]} / {self.said()}")

    def wait_said(self, text: str, within: float = 10) -> None:
        deadline = time.monotonic() + within
        while time.monotonic() < deadline and text not in self.said():
            time.sleep(0.05)
        assert text in self.said(), self.said()

    def close(self) -> None:
        for pid in (self.server, self.prober):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.wait(timeout=5)
        self.log.close()


def comm(pid: int) -> str:
    try:
        return FsPath(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def children(pid: int) -> list[int]:
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = FsPath(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(entry))
    return out


def alive(pid: int) -> bool:
    """Running: there and not a zombie."""
    try:
        stat = FsPath(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def status(pid: int) -> dict[str, str]:
    lines = FsPath(f"/proc/{pid}/status").read_text().splitlines()
    return {k: v.strip() for k, _, v in (line.partition(":") for line in lines)}


def raw_sockets(pid: int) -> set[str]:
    """The socket inodes among pid's descriptors that are raw sockets of its
    network namespace (IPv4 and IPv6)."""
    raw = set()
    for table in ("raw", "raw6"):
        for line in FsPath(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            raw.add(line.split()[9])
    held = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            held.add(link[8:-1])
    return held & raw


def check_processes(exp: Exporter, bounding_empty: bool) -> list[str]:
    """What is wrong with the two processes' users, capabilities and raw
    sockets; also notes each process's figures."""
    faults = []
    for role, pid in (("server", exp.server), ("prober", exp.prober)):
        st = status(pid)
        raw = raw_sockets(pid)
        print(f"{role} {pid}: Uid {st['Uid']}, Gid {st['Gid']}, Groups {st['Groups'] or '-'}, "
              + ", ".join(f"{k} {st[k]}" for k in (*CAP_SETS, "CapBnd")) + f", raw sockets {len(raw)}")
        if st["Uid"].split() != [str(NOBODY)] * 4:
            faults.append(f"{role}: Uid {st['Uid']}")
        for k in CAP_SETS + (("CapBnd",) if bounding_empty else ()):
            if int(st[k], 16) != 0:
                faults.append(f"{role}: {k} {st[k]}")
        if role == "server" and raw:
            faults.append(f"the server process holds raw sockets {sorted(raw)}")
        if role == "prober" and not raw:
            faults.append("the prober process holds no raw socket")
    return faults


def stopped_within(exp: Exporter, sig: int, pid: int, limit: float) -> tuple[float, int | None]:
    """Sends sig to pid; seconds until neither process runs, and the
    server's exit status (None when it did not end)."""
    start = time.monotonic()
    os.kill(pid, sig)
    while time.monotonic() - start < limit + 2 and (alive(exp.server) or alive(exp.prober)):
        time.sleep(0.01)
    took = time.monotonic() - start
    try:
        code = exp.proc.wait(timeout=1)
    except subprocess.TimeoutExpired:
        code = None
    return took, code


def test_unit_like_start_splits_privilege_and_stops_both(setup):
    exp = Exporter(setup, "unit", user=None, wrapper=UNIT_LIKE)
    try:
        exp.wait_for_survey()
        faults = check_processes(exp, bounding_empty=False)
        assert not faults, faults

        # A new budget on SIGHUP: the prober process reads the file and says so.
        exp.write_config("30/40")
        os.kill(exp.server, signal.SIGHUP)
        exp.wait_said("reload: icmp_budget 30/40 from the next survey")
        exp.wait_said("reload: 1 targets")

        took, code = stopped_within(exp, signal.SIGTERM, exp.server, STOP_WITHIN)
        print(f"SIGTERM: both processes gone in {took:.3f} s, status {code}")
        assert code == 0 and took < STOP_WITHIN, (took, code, exp.said())
    finally:
        exp.close()


def test_root_start_becomes_the_user_and_the_prober_end_ends_the_server(setup):
    exp = Exporter(setup, "root", user="nobody", wrapper=None)
    try:
        exp.wait_for_survey()
        faults = check_processes(exp, bounding_empty=True)
        for pid in (exp.server, exp.prober):
            assert "0" not in status(pid)["Groups"].split(), status(pid)["Groups"]
        assert not faults, faults

        took, code = stopped_within(exp, signal.SIGKILL, exp.prober, STOP_WITHIN)
        print(f"prober process killed: the server ended in {took:.3f} s, status {code}")
        assert code == 1 and took < STOP_WITHIN, (took, code, exp.said())
        assert "the prober process was ended by signal 9" in exp.said()
    finally:
        exp.close()


def test_the_server_end_ends_the_prober(setup):
    exp = Exporter(setup, "orphan", user="nobody", wrapper=None)
    try:
        prober = exp.prober
        took, code = stopped_within(exp, signal.SIGKILL, exp.server, STOP_WITHIN)
        print(f"server process killed: the prober process ended in {took:.3f} s")
        assert not alive(prober) and took < STOP_WITHIN, (took, exp.said())
        exp.wait_said("prober process: the server process has gone", within=1)
    finally:
        exp.close()
