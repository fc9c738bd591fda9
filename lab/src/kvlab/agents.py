"""Agents that connect out to a NATS server, in the lab.

The vantage hosts are the fleet check's (kvlab.fleet.vantage_specs: each
the host of a fan-out of its own).  A server namespace holds the NATS server
(JetStream, file storage, TLS with a CA made for the run) on SERVER_ADDR,
on its loopback; each vantage host and the controller's namespace are joined
to it by a link of their own and reach SERVER_ADDR over it, and nothing
else:

    controller - 10.74.CONTROLLER_LINK.0/24 -+
                                             server (SERVER_ADDR)
    vantage 0 -- 10.74.(LINK_BASE + 0).0/24 -+      |
    vantage 1 -- 10.74.(LINK_BASE + 1).0/24 -+      (its own links only)
    vantage 2 -- ...                         -+

    vantage v = fan-out v's host - trunk - branches - destinations

The server's configuration is written by deploy/nats/kovrin-nats-config
from an agents file made here (one password per agent and the
controller's, bcrypt-hashed by the generator).  Every program starts
through the lab's guard: nats-server as a sender in the server's namespace,
kovrin-agent in its vantage host's, kovrin-queue and the lab's own clients
in the controller's.  The agents' standard error is read as it comes and
each line stamped with its time since the run began (`Timeline`), which is
what the check's timeline and its counts are made of.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path as FsPath
from typing import IO, Any

from kvlab import fleet
from kvlab.fanout import BuiltFanout, FanoutSpec
from kvlab.guard import LAB_DIR, ROUTER_CPU, SENDER_CPU
from kvlab.netlab import Lab, build_tool, find_program, module_argv, run
from kvlab.pathspec import LabError

REPO = LAB_DIR.parents[2]
CONFIG_GENERATOR = REPO / "deploy" / "nats" / "kovrin-nats-config"
NATS_SERVER = "/usr/sbin/nats-server"

SERVER_ADDR = "10.74.240.1"
NATS_PORT = 4222
HTTP_PORT = 8222
LINK_BASE = 230
CONTROLLER_LINK = 239
CONTROLLER = "controller"
# The agents that also take the shared pool's items (v0 takes its own only).
POOL_AGENTS = ("v1", "v2")
# How soon the server gives up on a client that does not answer its pings
# (ping_interval x ping_max): a cut agent is dropped after 6 to 9 s.
PING_INTERVAL_S = 3
PING_MAX = 2


def server_url() -> str:
    return f"tls://{SERVER_ADDR}:{NATS_PORT}"


# ------------------------------------------------------------ what the agents say

TAKEN_RE = re.compile(r"^kovrin-agent: taken (\S+) \(delivery (\d+)\)$")
# "published ID" may be followed by a word in parentheses (a repeat that
# the results stream had stored already).
EVENT_RE = re.compile(r"^kovrin-agent: (published|done|returned) (\S+)( \(.*\))?$")


class Timeline:
    """Lines from the run's programs and the check's own notes, each with
    its time in seconds since the timeline began."""

    def __init__(self):
        self.t0 = time.monotonic()
        self.lock = threading.Lock()
        self.entries: list[tuple[float, str, str]] = []

    def now(self) -> float:
        return time.monotonic() - self.t0

    def note(self, who: str, text: str) -> float:
        t = self.now()
        with self.lock:
            self.entries.append((t, who, text))
        return t

    def lines(self, who: str | None = None) -> list[tuple[float, str, str]]:
        with self.lock:
            return [e for e in self.entries if who is None or e[1] == who or e[1].startswith(who + "#")]


def item_deliveries(lines: list[str]) -> dict[str, list[int]]:
    """Item id -> the deliveries its agent(s) said they took
    ("kovrin-agent: taken ID (delivery N)")."""
    out: dict[str, list[int]] = {}
    for line in lines:
        m = TAKEN_RE.match(line)
        if m:
            out.setdefault(m[1], []).append(int(m[2]))
    return out


def item_events(lines: list[str], kind: str) -> dict[str, int]:
    """Item id -> how many times the agent said `kind` (published, done,
    returned) of it."""
    out: dict[str, int] = {}
    for line in lines:
        m = EVENT_RE.match(line)
        if m and m[1] == kind:
            out[m[2]] = out.get(m[2], 0) + 1
    return out


def open_items(lines: list[str]) -> list[str]:
    """Items taken and not yet done or returned, in the order taken."""
    held: list[str] = []
    for line in lines:
        m = TAKEN_RE.match(line)
        if m and m[1] not in held:
            held.append(m[1])
        m = EVENT_RE.match(line)
        if m and m[1] in ("done", "returned") and m[2] in held:
            held.remove(m[2])
    return held


# ------------------------------------------------------------ the run's files

def make_tls(folder: FsPath) -> dict[str, str]:
    """A CA made for the run and the server's certificate (for SERVER_ADDR)
    signed by it: {"ca", "cert", "key"}."""
    openssl = find_program("openssl", "openssl")
    folder.mkdir(mode=0o755, parents=True, exist_ok=True)
    ca, ca_key = folder / "ca.pem", folder / "ca-key.pem"
    cert, key, csr, ext = folder / "server.pem", folder / "server-key.pem", folder / "server.csr", folder / "ext.cnf"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run([openssl, "req", "-x509", *ec, "-keyout", str(ca_key), "-out", str(ca), "-days", "2",
         "-subj", "/CN=kvlab agents CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run([openssl, "req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", "/CN=kvlab nats server"])
    ext.write_text(f"subjectAltName=IP:{SERVER_ADDR}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run([openssl, "x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
         "-out", str(cert), "-days", "2", "-extfile", str(ext)])
    ca.chmod(0o644)
    return {"ca": str(ca), "cert": str(cert), "key": str(key)}


def write_secret(path: FsPath, text: str) -> str:
    """A password file: root's, readable by group nogroup too (an agent
    that becomes nobody may read it after the switch)."""
    path.write_text(text + "\n")
    os.chown(path, 0, _nogroup())
    path.chmod(0o640)
    return str(path)


def _nogroup() -> int:
    import grp
    try:
        return grp.getgrnam("nogroup").gr_gid
    except KeyError:
        return 0


def agents_file(names: list[str], secrets: FsPath, tls: dict[str, str], store: FsPath) -> str:
    """The agents file (deploy/nats/README.md) of the run: the server on
    SERVER_ADDR with TLS, JetStream in `store`, the monitoring port for the
    check's look at the streams, quick pings, and a password per user."""
    lines = [f"listen: {SERVER_ADDR}:{NATS_PORT}", f"http: {SERVER_ADDR}:{HTTP_PORT}",
             f"ping_interval: {PING_INTERVAL_S}s", f"ping_max: {PING_MAX}",
             "tls:", f"  cert: {tls['cert']}", f"  key: {tls['key']}",
             "jetstream:", f"  store_dir: {store}", "  max_memory: 64M", "  max_file: 1G",
             "controller:", f"  user: {CONTROLLER}", f"  password_file: {secrets / (CONTROLLER + '.pass')}",
             "agents:"]
    for name in names:
        lines += [f"  - name: {name}", f"    password_file: {secrets / (name + '.pass')}"]
        if name in POOL_AGENTS:
            lines.append("    pool: true")
    return "\n".join(lines) + "\n"


def agent_config(name: str, tls_ca: str, password_file: str, user: str | None = None, jobs: int = 1,
                 pool: bool = False, run_as: str | None = "nobody") -> str:
    """kovrin-agent's configuration (YAML): `user` is the server's user
    name to log in as (the agent's own name unless given)."""
    lines = [f"name: {name}", f"servers: [{server_url()}]", f"tls_ca: {tls_ca}", "credentials:",
             f"  user: {user or name}", f"  password_file: {password_file}", f"pool: {'true' if pool else 'false'}",
             f"jobs: {jobs}", 'icmp_budget: "off"']
    if run_as:
        lines.append(f"user: {run_as}")
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------ the lab

@dataclass
class AgentRun:
    """One start of kovrin-agent: its process and its stamped lines."""
    label: str                       # NAME#N: the N-th start of agent NAME
    proc: subprocess.Popen
    lines: list[tuple[float, str]] = field(default_factory=list)
    reader: threading.Thread | None = None

    def texts(self) -> list[str]:
        return [text for _, text in list(self.lines)]

    def wait(self, timeout: float) -> int | None:
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if self.reader is not None:
            self.reader.join(timeout=5)
        return code


@dataclass
class Vantage:
    name: str
    spec: FanoutSpec
    path: BuiltFanout
    link: str                        # the server's device towards it
    runs: list[AgentRun] = field(default_factory=list)

    @property
    def ns(self) -> str:
        return self.path.host

    def targets(self) -> list[str]:
        return self.spec.destinations(4) + self.spec.destinations(6)


@dataclass
class AgentLab:
    lab: Lab
    work: FsPath
    server_ns: str
    controller_ns: str
    vantages: list[Vantage]
    tls: dict[str, str]
    config: str                      # the server's configuration
    timeline: Timeline
    agent: str | None = None         # kovrin-agent
    queue: str | None = None         # kovrin-queue
    server: subprocess.Popen | None = None
    server_starts: int = 0

    # -- the server

    def start_server(self) -> None:
        """nats-server in the server's namespace (its log in
        work/logs/nats-server.log), once it answers on its port."""
        self.server_starts += 1
        log = open(self.work / "logs" / "nats-server.log", "a")
        self.server = self.lab.start_sender(self.server_ns, [NATS_SERVER, "-c", self.config], cpu=ROUTER_CPU,
                                            dst=SERVER_ADDR, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                raise LabError(f"nats-server ended ({self.server.returncode}): {self.server_log()[-600:]}")
            if "Server is ready" in self.server_log().split("Starting nats-server")[-1]:
                self.timeline.note("test", f"nats-server started ({self.server_starts})")
                return
            time.sleep(0.1)
        raise LabError(f"nats-server is not ready: {self.server_log()[-600:]}")

    def stop_server(self) -> int:
        """SIGTERM to the server; its exit status."""
        self.timeline.note("test", "nats-server stopped (SIGTERM)")
        assert self.server is not None   # start_server started it
        self.server.terminate()
        code = self.server.wait(timeout=30)
        self.lab.helpers.remove(self.server)
        self.server = None
        return code

    def server_log(self) -> str:
        path = self.work / "logs" / "nats-server.log"
        return path.read_text(errors="replace") if path.exists() else ""

    # -- the controller

    def queue_command(self, *args: str) -> list[str]:
        assert self.queue is not None   # the check gave kovrin-queue
        return self.lab.sender_command(self.controller_ns, [
            self.queue, "-s", server_url(), "--tls-ca", self.tls["ca"], "--user", CONTROLLER,
            "--password-file", str(self.work / "secrets" / f"{CONTROLLER}.pass"), *args], cpu=None, dst=SERVER_ADDR)

    def run_queue(self, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run(self.queue_command(*args), capture_output=True, text=True, timeout=timeout)

    def streams(self) -> dict[str, dict]:
        """The server's streams (its monitoring page /jsz, read in the
        controller's namespace): name -> state."""
        url = f"http://{SERVER_ADDR}:{HTTP_PORT}/jsz?streams=true"
        proc = self.lab.run_sender(self.controller_ns, module_argv("monitor", "get", url), cpu=None,
                                   dst=SERVER_ADDR, timeout=30)
        if proc.returncode != 0:
            raise LabError(f"GET {url}: {proc.stderr.strip()}")
        out = {}
        for account in json.loads(proc.stdout).get("account_details", []):
            for stream in account.get("stream_detail", []):
                out[stream["name"]] = stream["state"]
        return out

    def permissions(self, user: str, password_file: str, inbox: str, actions: list[str]) -> dict[str, str]:
        """What the server lets `user` do (tools/natsperm.c, run in the
        controller's namespace): action -> "allowed", "refused: ..." or
        "failed: ..."."""
        tool = build_tool("natsperm", self.lab.tools_dir, libs=("nats",))
        proc = self.lab.run_sender(self.controller_ns, [tool, server_url(), self.tls["ca"], user, password_file,
                                                        inbox, *actions], cpu=None, dst=SERVER_ADDR, timeout=60)
        if proc.returncode != 0:
            raise LabError(f"natsperm as {user} ({proc.returncode}): {proc.stderr.strip()}")
        out = {}
        for line in proc.stdout.splitlines():
            action, _, verdict = line.partition(" ")
            out[action] = verdict
        return out

    # -- the agents

    def write_agent_config(self, v: Vantage, file: str, **kw: Any) -> str:
        path = self.work / "agents" / file
        kw.setdefault("pool", v.name in POOL_AGENTS)
        path.write_text(agent_config(v.name, self.tls["ca"], kw.pop("password_file", None)
                                     or str(self.work / "secrets" / f"{v.name}.pass"), **kw))
        path.chmod(0o644)
        return str(path)

    def start_agent(self, v: Vantage, config: str | None = None, env: dict[str, str] | None = None) -> AgentRun:
        """kovrin-agent in v's namespace with its configuration (v's own
        unless given); its standard error is read, stamped and kept."""
        assert self.agent is not None   # the check gave kovrin-agent
        config = config or self.write_agent_config(v, f"{v.name}.yml")
        label = f"{v.name}#{len(v.runs) + 1}"
        environment = dict(os.environ, **(env or {}))
        proc = self.lab.start_sender(v.ns, [self.agent, "--config", config], cpu=SENDER_CPU,
                                     dst=v.targets() + [SERVER_ADDR], env=environment, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        agent_run = AgentRun(label=label, proc=proc)
        note = " with " + " ".join(f"{k}={val}" for k, val in env.items()) if env else ""
        self.timeline.note("test", f"{label} started{note}")
        log = open(self.work / "logs" / f"{label.replace('#', '-')}.log", "w")
        assert proc.stdout is not None   # a pipe
        stdout: IO[str] = proc.stdout

        def read() -> None:
            for line in stdout:
                t = self.timeline.note(label, line.rstrip("\n"))
                agent_run.lines.append((t, line.rstrip("\n")))
                log.write(f"{t:8.3f} {line}")
                log.flush()
            log.close()

        agent_run.reader = threading.Thread(target=read, daemon=True)
        agent_run.reader.start()
        v.runs.append(agent_run)
        return agent_run

    def run_agent_once(self, v: Vantage, config: str, label: str, timeout: float = 60) -> subprocess.CompletedProcess:
        """An agent run to its end (one that should be refused), killed
        after `timeout` (its returncode then None); its output in
        logs/LABEL.log."""
        assert self.agent is not None   # the check gave kovrin-agent
        proc = subprocess.Popen(self.lab.sender_command(v.ns, [self.agent, "--config", config], cpu=SENDER_CPU,
                                                        dst=v.targets() + [SERVER_ADDR]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.timeline.note("test", f"{label}: started")
        try:
            out, err = proc.communicate(timeout=timeout)
            code = proc.returncode
            said = f"exit {code}"
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            code, said = None, f"still running after {timeout:.0f} s, killed"
        (self.work / "logs" / f"{label.replace(' ', '-')}.log").write_text(out + err)
        last = err.strip().splitlines()[-1] if err.strip() else ""
        self.timeline.note("test", f"{label}: {said}: {last}")
        return subprocess.CompletedProcess(proc.args, code, out, err)   # type: ignore[arg-type]  # code None: killed

    def wait_for(self, agent_run: AgentRun, pattern: str, timeout: float, after: float = 0.0) -> float | None:
        """The time of the first line of `agent_run` at or after `after`
        that matches `pattern`, waiting up to `timeout`; None if none came."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for t, text in list(agent_run.lines):
                if t >= after and rx.search(text):
                    return t
            if time.monotonic() > deadline or (agent_run.proc.poll() is not None and
                                               (agent_run.reader is None or not agent_run.reader.is_alive())):
                return None
            time.sleep(0.05)

    # -- the network

    def cut(self, v: Vantage) -> None:
        """v loses the server: the server's end of v's link goes down."""
        self.lab.ns_shell(self.server_ns, f"ip link set dev {v.link} down")
        self.timeline.note("test", f"{v.name}'s link to the server cut")

    def restore(self, v: Vantage) -> None:
        self.lab.ns_shell(self.server_ns, f"ip link set dev {v.link} up")
        self.timeline.note("test", f"{v.name}'s link to the server restored")

    # -- the end

    def close(self) -> None:
        """End every agent and the server (the lab then removes the
        namespaces)."""
        for v in self.vantages:
            for r in v.runs:
                if r.proc.poll() is None:
                    r.proc.kill()
                    r.proc.wait(timeout=10)
        if self.server is not None and self.server.poll() is None:
            self.server.kill()
            self.server.wait(timeout=10)
        for ns in [self.server_ns, self.controller_ns] + [v.ns for v in self.vantages]:
            fleet.end_namespace(self.lab, ns)


def build_agent_lab(lab: Lab, work: FsPath, specs: list[FanoutSpec], tag: str = "a") -> AgentLab:
    """The server, the controller, one fan-out per spec (vantage NAME =
    tag + index) and the links; the CA, the server's certificate, the
    passwords and the server's configuration (written by the generator).
    Nothing is started."""
    for program, package in ((NATS_SERVER, "nats-server"),):
        if not os.access(program, os.X_OK):
            raise LabError(f"{program} is missing (Debian's {package})")
    for sub in ("logs", "agents", "secrets", "js"):
        (work / sub).mkdir(mode=0o755, parents=True, exist_ok=True)
    server = lab.add_namespace(f"{tag}s", host=True)
    controller = lab.add_namespace(f"{tag}c", host=True)
    run(["ip", "-n", server, "addr", "add", f"{SERVER_ADDR}/32", "dev", "lo"])

    def join(ns: str, dev: str, net: int) -> None:
        # A link from the server to ns, over which ns reaches SERVER_ADDR.
        run(["ip", "-n", server, "link", "add", dev, "type", "veth", "peer", "name", "srv", "netns", ns])
        run(["ip", "-n", server, "addr", "add", f"10.74.{net}.1/24", "dev", dev])
        run(["ip", "-n", ns, "addr", "add", f"10.74.{net}.2/24", "dev", "srv"])
        run(["ip", "-n", server, "link", "set", dev, "up"])
        run(["ip", "-n", ns, "link", "set", "srv", "up"])
        run(["ip", "-n", ns, "route", "add", f"{SERVER_ADDR}/32", "via", f"10.74.{net}.1"])

    join(controller, "ctl", CONTROLLER_LINK)
    vantages = []
    for i, spec in enumerate(specs):
        path = lab.build_fanout(spec, tag=f"{tag}{i}")
        join(path.host, f"vp{i}", LINK_BASE + i)
        vantages.append(Vantage(name=f"v{i}", spec=spec, path=path, link=f"vp{i}"))
    tls = make_tls(work / "tls")
    names = [v.name for v in vantages]
    for name in [CONTROLLER] + names:
        write_secret(work / "secrets" / f"{name}.pass", f"{name}-{os.urandom(12).hex()}")
    write_secret(work / "secrets" / "wrong.pass", "not-the-password")
    agents_yml = work / "agents.yml"
    agents_yml.write_text(agents_file(names, work / "secrets", tls, work / "js"))
    config = work / "nats-server.conf"
    run([str(CONFIG_GENERATOR), str(agents_yml), "-o", str(config)])
    check = run([NATS_SERVER, "-t", "-c", str(config)], check=False)
    if check.returncode != 0:
        raise LabError(f"nats-server refuses the generated configuration: {check.stderr.strip()}")
    return AgentLab(lab=lab, work=work, server_ns=server, controller_ns=controller, vantages=vantages,
                    tls=tls, config=str(config), timeline=Timeline())


def hop_of(row: dict) -> int | None:
    """The bottleneck hop of a merged or collected line (None without one)."""
    survey = row.get("survey") or {}
    bottleneck = (survey.get("survey") or {}).get("bottleneck") or {}
    return bottleneck.get("hop")


def stop_signal_name(code: int | None) -> str:
    if code is None:
        return "still running"
    if code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return f"exit {code}"
