"""Emulated network paths in network namespaces: building them, running
programs across them, tearing them down.

A path is a chain of namespaces: one host, N routers and one destination,
joined by veth pairs that are created directly inside the namespaces (the
machine's own namespace never sees them, has no route to them and is never
joined to the lab).  A fan-out (fanout.py: shared routers, then branches to
many destinations) is built the same way by `Lab.build_fanout`.  The description of a path is in pathspec.py, the guard
that keeps every sender inside the lab in guard.py, the traffic control
programs of a link (tbf, loss and duplication filters, nftables rules) in
shaping.py; import their names from those modules.

The only way this module starts a program that sends packets is
`Lab.sender_command` / `Lab.run_sender` / `Lab.start_sender`: they run the
program through `ip netns exec` in a host namespace that this Lab object
created itself, and refuse anything else.  `nsguard.py` repeats the check from
inside the namespace right before it hands over to the sender.

The system programs the lab drives (ip, tc, ethtool, nft, sysctl, taskset,
setpriv, gcc) are installed by scripts/lib.sh (`lab_packages`); the lab
itself installs nothing and says which package is missing.

Usage:

    with Lab() as lab:
        path = lab.build_path(PathSpec(routers=6, links={4: LinkSpec(rate_bit=10_000_000)}))
        result = lab.run_sender(path.host, ["kovrin", path.dest_addr])

The Lab tears everything down when the `with` block ends, on exceptions and
on SIGINT/SIGTERM/SIGHUP; `cleanup_stale()` removes what dead runs left.
"""

from __future__ import annotations

import atexit
import contextlib
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path as FsPath

from kvlab import train
from kvlab.fanout import BuiltFanout, FanoutSpec, branch_link
from kvlab.fanout import dest_addr as fanout_dest_addr
from kvlab.fanout import dest_net as fanout_dest_net
from kvlab.guard import LAB_DIR, NETNS_DIR, PYTHON, ROUTER_CPU, SENDER_CPU, Guard, GuardError, ns_identity
from kvlab.pathspec import (ALT_NET, CROSS_MAX_PACKETS, CROSS_NET, CROSS_SINK, DEST_ADDR, DEST_ADDR6, DEST_NET,
                            DEST_NET6, LINK_NET, LINK_NET6, BuiltPath, IcmpLimits, LabError, LinkSpec, PathSpec, alt_addr,
                            alt_addr6, link_addr, link_addr6, link_net6)
from kvlab.randtree import BuiltTree, TreeSpec
from kvlab.shaping import (CHECKSUM_COUNTER, alternate_ruleset, balance_ruleset, checksum_ruleset, shape_commands,
                           silent_ruleset)

# Every namespace of a lab run is named PREFIX<pid>x<hex>-<path><role>, so the
# cleanup can tell which run made it and whether that run is still alive.
PREFIX = "kvl"

# Offloads switched off on every veth.  Without segmentation offloads (GSO,
# TSO) and receive coalescing (GRO) every packet stays the size it was sent
# with, so tbf and the routers see real packet sizes.  Transmit checksum
# offload is off too: otherwise a UDP datagram crosses the veths with only a
# partial checksum, and a delay line, which passes frames on as bytes, would
# deliver it with a wrong one.
OFFLOADS_OFF = "gso off tso off gro off tx off"

# The longest a lab keeps ROUTER_CPU awake (Lab.keep_awake); the spinner
# also ends with the process that started it.
AWAKE_SECONDS = 4 * 3600

# Firewall mark that sends a packet over the parallel link of an alternating
# route, and the routing table that holds that route (table base + router).
ALT_MARK = 1
ALT_TABLE_BASE = 100

# IPv6 in the lab's namespaces: on, but quiet.  No duplicate address
# detection (an address is usable at once), no router solicitations, no
# autoconfiguration or router advertisements, no link-local addresses (so
# no redirects either: the kernel sends them only to link-local targets),
# and the listener reports of a link's multicast groups all sent at once
# when it comes up, during the build, instead of repeated over the next
# seconds into the middle of a train.  Neighbours are static (_neighbours).
IPV6_QUIET = {"disable_ipv6": 0, "accept_dad": 0, "dad_transmits": 0, "router_solicitations": 0, "accept_ra": 0,
              "autoconf": 0, "addr_gen_mode": 1, "mldv1_unsolicited_report_interval": 0,
              "mldv2_unsolicited_report_interval": 0, "accept_redirects": 0}


# ---------------------------------------------------------------- helpers

def run(argv: list[str], check: bool = True, **kw) -> subprocess.CompletedProcess:
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if check and proc.returncode != 0:
        raise LabError(f"{shlex.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc



def find_program(name: str, package: str) -> str:
    """Path of a system program; LabError naming its Debian package when it is missing."""
    fallback = f"/usr/sbin/{name}"
    path = shutil.which(name) or (fallback if os.path.exists(fallback) else None)
    if path is None:
        raise LabError(f"{name} is missing: install the package {package} (scripts/lib.sh installs lab_packages)")
    return path


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


NAME_RE = re.compile(rf"^{PREFIX}(\d+)x[0-9a-f]{{4}}-")


def lab_namespaces() -> list[str]:
    """Every namespace that some lab run (alive or dead) made."""
    try:
        return sorted(n for n in os.listdir(NETNS_DIR) if NAME_RE.match(n))
    except FileNotFoundError:
        return []


def run_owner(ns: str) -> int | None:
    """The pid of the run that made a lab namespace, None if the name is not ours."""
    m = NAME_RE.match(ns)
    return int(m[1]) if m else None


def delete_namespace(ns: str) -> None:
    # Processes still inside (delay lines of a dead run) are ended by pid
    # first, so that the namespace and its veths really go away.
    pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    run(["ip", "netns", "del", ns], check=False)


def cleanup_stale(everything: bool = False) -> list[str]:
    """Delete the namespaces of lab runs whose process is gone (all with everything)."""
    removed = []
    for ns in lab_namespaces():
        owner = run_owner(ns)
        if everything or owner is None or not pid_alive(owner):
            delete_namespace(ns)
            removed.append(ns)
    return removed


# ---------------------------------------------------------------- the lab

class Lab:
    """One lab run: the namespaces it made, the helpers it started, the guard."""

    def __init__(self, tools_dir: str | None = None):
        self.run_id = f"{PREFIX}{os.getpid()}x{secrets.token_hex(2)}"
        self.guard = Guard(self.run_id)
        self.helpers: list[subprocess.Popen] = []
        self.paths: list[BuiltPath] = []
        self.tools_dir = tools_dir
        self._old_handlers: dict[int, object] = {}
        self._awake: subprocess.Popen | None = None
        atexit.register(self.close)   # also when used without a with block

    @property
    def created(self) -> dict[str, tuple[int, int]]:
        """Every namespace of this run -> its identity (empty after teardown)."""
        return self.guard.created

    # -- lifetime

    def __enter__(self) -> "Lab":
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc) -> None:
        self.close()
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)

    def _on_signal(self, signum, frame):
        self.close()
        raise SystemExit(128 + signum)

    def close(self) -> None:
        if self.guard.closed:
            return
        created = list(self.created)
        self.guard.close()
        for proc in self.helpers:
            if proc.poll() is None:
                proc.kill()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        for ns in reversed(created):
            delete_namespace(ns)

    # -- namespaces

    def add_namespace(self, name: str, host: bool = False, ipv6: bool = True) -> str:
        ns = f"{self.run_id}-{name}"
        if len(ns) > 60:
            raise LabError(f"namespace name too long: {ns}")
        run(["ip", "netns", "add", ns])
        ident = ns_identity(str(NETNS_DIR / ns))
        if ident is None or ident in self.guard.forbidden:
            run(["ip", "netns", "del", ns], check=False)
            raise LabError(f"namespace {ns} is not a new namespace")
        self.guard.admit(ns, ident, host=host)
        # IPv6 quiet (IPV6_QUIET) before any link exists, so every link
        # inherits it; a namespace without IPv6 (a delay line's, which only
        # passes frames on) disables it.
        if ipv6:
            settings = [f"net.ipv6.conf.{c}.{k}={v}" for c in ("all", "default") for k, v in IPV6_QUIET.items()]
        else:
            settings = ["net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"]
        run(["ip", "netns", "exec", ns, "sysctl", "-qw", *settings], check=False)
        run(["ip", "-n", ns, "link", "set", "dev", "lo", "up"])
        return ns

    # -- the guard

    def sender_command(self, ns: str, argv: list[str], cpu: int | None = SENDER_CPU,
                       user: str | None = None, any_node: bool = False, setuid_user: str | None = None,
                       wrapper: list[str] | None = None, dst: str | list[str] | None = None) -> list[str]:
        """The command line that runs argv as a sender in host namespace ns
        (with any_node: in any host, router or destination namespace of a
        path of this run).

        The sender is pinned to `cpu`.  Two ways to run it as an ordinary
        user, which exclude each other:

        * `user`: without any privilege.  setpriv switches uid, gid and
          groups, clears the inheritable and bounding sets and sets
          no_new_privs, so nothing can raise the program again, not even a
          set-user-ID or file-capability bit on its file.
        * `setuid_user`: as an ordinary user starts an installed privileged
          program.  setpriv switches only uid, gid and groups (the kernel
          clears the capabilities with the uid); the bounding set stays and
          no_new_privs stays off, so a set-user-ID-root or file-capability
          binary gains what its file grants, and nothing else does.

        `wrapper` is a command put between the guard and the user switch; it
        runs as root inside the namespace and must end by exec'ing the rest
        of its arguments (the user switch and the sender), e.g. `unshare -m
        --propagation private sh -ec 'mount ...; exec "$@"' ARG0`.

        `dst` names the address(es) the sender sends to: the guard refuses
        any outside the lab's plan (guard.check_destination).

        The guard (guard.Guard.check_sender) refuses any other namespace."""
        return self.guard.sender_command(ns, argv, cpu=cpu, any_node=any_node, wrapper=wrapper, user=user,
                                         setuid_user=setuid_user, dst=dst)

    def run_sender(self, ns: str, argv: list[str], timeout: float = 120, cpu: int | None = SENDER_CPU,
                   user: str | None = None, setuid_user: str | None = None,
                   wrapper: list[str] | None = None, dst: str | list[str] | None = None) -> subprocess.CompletedProcess:
        cmd = self.sender_command(ns, argv, cpu=cpu, user=user, setuid_user=setuid_user, wrapper=wrapper, dst=dst)
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    def start_sender(self, ns: str, argv: list[str], cpu: int | None = SENDER_CPU, any_node: bool = False,
                     user: str | None = None, setuid_user: str | None = None, wrapper: list[str] | None = None,
                     dst: str | list[str] | None = None, **popen) -> subprocess.Popen:
        proc = subprocess.Popen(self.sender_command(ns, argv, cpu=cpu, any_node=any_node, user=user,
                                                    setuid_user=setuid_user, wrapper=wrapper, dst=dst), **popen)
        self.helpers.append(proc)
        return proc

    # -- cross traffic

    def cross_command(self, path: BuiltPath, seconds: float | None = None) -> list[str]:
        """The guarded command of the path's cross-traffic sender (in node
        `cross.link`, pinned to ROUTER_CPU, bounded in time and packets)."""
        c = path.spec.cross
        if c is None:
            raise LabError("the path has no cross traffic")
        seconds = c.max_s if seconds is None else min(seconds, c.max_s)
        packets = min(int(seconds * 1e6 / c.interval_us()) + 1, CROSS_MAX_PACKETS)
        tool = build_tool("crossload", self.tools_dir)
        return self.sender_command(path.link_sender(c.link), [tool, CROSS_SINK, str(c.rate_bit), str(c.size),
                                                          f"{seconds:.3f}", str(packets)],
                                   cpu=ROUTER_CPU, any_node=True)

    def start_cross(self, path: BuiltPath, seconds: float | None = None) -> subprocess.Popen:
        proc = subprocess.Popen(self.cross_command(path, seconds), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.helpers.append(proc)
        return proc

    def run_on_path(self, path: BuiltPath, argv: list[str], timeout: float = 120, cpu: int | None = SENDER_CPU,
                    user: str | None = None, dst: str | list[str] | None = None) -> subprocess.CompletedProcess:
        """Run argv as a sender in the path's host namespace, with the path's
        cross traffic (if any) running around it: the cross sender starts
        `settle_s` before the program and is ended when the program exits
        (it stops by itself after `max_s` at the latest).  The cross sender's
        own summary line is kept in `path.cross_log`."""
        if path.spec.cross is None:
            return self.run_sender(path.host, argv, timeout=timeout, cpu=cpu, user=user, dst=dst)
        cmd = self.sender_command(path.host, argv, cpu=cpu, user=user, dst=dst)
        with self.cross_traffic(path):
            return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    @contextlib.contextmanager
    def cross_traffic(self, path: BuiltPath):
        """The path's cross traffic around the block (nothing for a path
        without): the cross sender starts `settle_s` before the block and is
        ended after it; its summary line goes to `path.cross_log`."""
        c = path.spec.cross
        if c is None:
            yield
            return
        cross = self.start_cross(path)
        try:
            time.sleep(c.settle_s)
            if cross.poll() is not None:
                raise LabError(f"cross traffic ended early ({cross.returncode}): {cross.stderr.read().strip()}")
            yield
        finally:
            if cross.poll() is None:
                cross.terminate()
            try:
                out, err = cross.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                cross.kill()
                out, err = cross.communicate()
            path.cross_log.append((out or err or "").strip())
            self.helpers.remove(cross)

    @contextlib.contextmanager
    def lasting_cross_traffic(self, path):
        """cross_traffic for a block that may outlast the cross sender's
        `max_s`: a thread starts a fresh, again bounded, sender each time
        one has run `max_s`, until the block ends (a gap of about
        `settle_s` between two).  The block begins once the first has
        settled."""
        c = path.spec.cross
        if c is None:
            yield
            return
        done, started, errors = threading.Event(), threading.Event(), []

        def renew():
            try:
                while not done.is_set():
                    with self.cross_traffic(path):
                        started.set()
                        done.wait(c.max_s)
            except Exception as exc:   # handed to the block's thread below
                errors.append(exc)
            started.set()

        thread = threading.Thread(target=renew, daemon=True)
        thread.start()
        started.wait()
        try:
            if errors:
                raise errors[0]
            yield
        finally:
            done.set()
            thread.join()
        if errors:
            raise errors[0]

    def start_watch(self, path: BuiltPath, hop: int, seconds: float = 30.0, family: int = 4) -> subprocess.Popen:
        """Start watching, at the router of `hop` (0-based), when the prober's
        head and tail packet of that hop arrive there (watchgap.py; the IPv6
        train with family 6); returns once the watch is in place.
        finish_watch() gives the result."""
        proc = self.start_helper(path.node_ns(hop + 1),
                                 module_argv("watchgap", "vup", str(hop + 1), str(seconds), str(family)),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if '"ready"' not in line:
            proc.kill()
            raise LabError(f"gap watch did not start: {line.strip()} {proc.stderr.read().strip()}")
        return proc

    def finish_watch(self, proc: subprocess.Popen, timeout: float = 35.0) -> dict:
        """The watch's result: arrival times of the head and tail packet and
        their gap in microseconds (missing when a packet did not come)."""
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        if proc in self.helpers:
            self.helpers.remove(proc)
        try:
            return json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
        except ValueError:
            return {}

    # Helpers that only pass traffic on (delay lines, receivers) run in any
    # namespace of this run, never elsewhere.
    def start_helper(self, ns: str, argv: list[str], cpu: int | None = ROUTER_CPU, **popen) -> subprocess.Popen:
        proc = subprocess.Popen(self.guard.helper_command(ns, argv, cpu=cpu), **popen)
        self.helpers.append(proc)
        return proc

    def ns_shell(self, ns: str, script: str) -> subprocess.CompletedProcess:
        """Configure a namespace of this run (sysctl, ethtool, sysfs) with one shell."""
        if ns not in self.created:
            raise GuardError(f"{ns!r} is not a namespace of lab run {self.run_id}")
        return run(["ip", "netns", "exec", ns, "sh", "-ec", script])

    # -- paths

    def keep_awake(self) -> None:
        """Keeps ROUTER_CPU from idling while this lab lasts (tools/awake.c:
        on a virtual machine an idle CPU took up to 2 ms to wake for the
        packets steered to it).  KVLAB_AWAKE=0 leaves it idle."""
        wanted = os.environ.get("KVLAB_AWAKE", "1") != "0" and (os.cpu_count() or 1) > ROUTER_CPU
        if self._awake is not None or not wanted:
            return
        self._awake = subprocess.Popen([build_tool("awake", self.tools_dir), str(ROUTER_CPU), str(AWAKE_SECONDS)])
        self.helpers.append(self._awake)

    def build_path(self, spec: PathSpec | FanoutSpec | TreeSpec, tag: str = "p") -> BuiltPath | BuiltFanout | BuiltTree:
        """Build a chain (a fan-out's description is built by build_fanout,
        a random tree's by build_tree)."""
        if isinstance(spec, FanoutSpec):
            return self.build_fanout(spec, tag)
        if isinstance(spec, TreeSpec):
            return self.build_tree(spec, tag)
        spec.validate()
        self.keep_awake()
        ethtool = find_program("ethtool", "ethtool")
        n = spec.routers
        host = self.add_namespace(f"{tag}h", host=True)
        routers = [self.add_namespace(f"{tag}r{k}") for k in range(1, n + 1)]
        dest = self.add_namespace(f"{tag}d")
        path = BuiltPath(spec=spec, tag=tag, host=host, routers=routers, dest=dest)
        self.paths.append(path)
        nodes = [host] + routers + [dest]
        self.guard.nodes.update(nodes)
        ifaces: dict[str, list[str]] = {ns: [] for ns in nodes}

        for j in range(n + 1):
            a, b = nodes[j], nodes[j + 1]
            lspec = spec.link(j)
            if lspec.delayed:
                mid = self.add_namespace(f"{tag}x{j}", ipv6=False)
                path.delay_ns[j] = mid
                self._veth(a, "vdn", mid, "da")
                self._veth(mid, "db", b, "vup")
                ifaces[mid] = ["da", "db"]
            else:
                self._veth(a, "vdn", b, "vup")
            ifaces[a].append("vdn")
            ifaces[b].append("vup")
            run(["ip", "-n", a, "addr", "add", f"{link_addr(j, 0)}/24", "dev", "vdn"])
            run(["ip", "-n", b, "addr", "add", f"{link_addr(j, 1)}/24", "dev", "vup"])
            run(["ip", "-n", a, "-6", "addr", "add", f"{link_addr6(j, 0)}/64", "dev", "vdn", "nodad"])
            run(["ip", "-n", b, "-6", "addr", "add", f"{link_addr6(j, 1)}/64", "dev", "vup", "nodad"])
        for k in spec.parallel():
            j = k - 1
            a, b = nodes[j], nodes[k]
            self._veth(a, "vdn2", b, "vup2")
            ifaces[a].append("vdn2")
            ifaces[b].append("vup2")
            run(["ip", "-n", a, "addr", "add", f"{alt_addr(j, 0)}/24", "dev", "vdn2"])
            run(["ip", "-n", b, "addr", "add", f"{alt_addr(j, 1)}/24", "dev", "vup2"])
            run(["ip", "-n", a, "-6", "addr", "add", f"{alt_addr6(j, 0)}/64", "dev", "vdn2", "nodad"])
            run(["ip", "-n", b, "-6", "addr", "add", f"{alt_addr6(j, 1)}/64", "dev", "vup2", "nodad"])
        run(["ip", "-n", dest, "addr", "add", f"{DEST_ADDR}/32", "dev", "lo"])
        run(["ip", "-n", dest, "-6", "addr", "add", f"{DEST_ADDR6}/128", "dev", "lo", "nodad"])

        # Sysctls, offloads and steering, one shell per namespace.
        for idx, ns in enumerate(nodes):
            lines = ["sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0",
                     "sysctl -qw net.ipv4.conf.all.send_redirects=0 net.ipv4.conf.all.accept_redirects=0"]
            offloads = OFFLOADS_OFF
            if 1 <= idx <= n:
                rs = spec.router(idx)
                lines.append("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1")
                lines.append(f"sysctl -qw net.ipv4.icmp_errors_use_inbound_ifaddr={1 if rs.reply_from_inbound else 0}")
                lim = rs.icmp.sysctls()
                if rs.verify_checksums:
                    # A veth marks what it receives as verified unless its
                    # receive checksum offload is off.
                    offloads += " rx off"
                    lines.append("sysctl -qw net.netfilter.nf_conntrack_checksum=1")
            elif idx == n + 1:
                lim = IcmpLimits.off().sysctls()
            else:
                lim = {}
            if lim:
                lines.append("sysctl -qw " + " ".join(f"{k}={v}" for k, v in lim.items()))
            for dev in ifaces[ns]:
                lines.append(f"{ethtool} -K {dev} {offloads} >/dev/null")
                lines.append(f"sysctl -qw net.ipv4.conf.{dev}.rp_filter=0")
                if spec.rps and idx >= 1:
                    cpu = rx_cpu(spec, idx, dev)
                    lines.append(f"for q in /sys/class/net/{dev}/queues/rx-*; do echo {1 << cpu:x} > $q/rps_cpus; done")
                lines.append(f"ip link set dev {dev} up")
            self.ns_shell(ns, "\n".join(lines))
        for j, mid in path.delay_ns.items():
            lines = []
            for dev in ("da", "db"):
                lines.append(f"{ethtool} -K {dev} {OFFLOADS_OFF} >/dev/null")
                lines.append(f"ip link set dev {dev} promisc on up")
            self.ns_shell(mid, "\n".join(lines))

        self._routes(path, nodes)
        self._neighbours(path, nodes)
        for j in range(n + 1):
            self._shape(nodes[j], "vdn", spec.link(j))
        if spec.balance is not None:
            self._shape(nodes[spec.balance - 1], "vdn2", spec.balance_link)
        self._firewall(path, nodes)
        for j, mid in path.delay_ns.items():
            lspec = spec.link(j)
            delayline = build_tool("delayline", self.tools_dir)
            self.start_helper(mid, [delayline, "da", "db", f"{lspec.delay_ms}", f"{lspec.jitter_ms}",
                                    f"{lspec.jitter_share}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if path.delay_ns:
            time.sleep(0.3)   # let the delay lines bind their sockets
            for proc in self.helpers:
                if proc.poll() is not None:
                    raise LabError(f"delay line ended: {proc.stderr.read().decode() if proc.stderr else ''}")
        return path

    def build_fanout(self, spec: FanoutSpec, tag: str = "f") -> BuiltFanout:
        """Build a fan-out (fanout.py): the host, the trunk's routers, each
        branch's routers and destination, joined as the chain's nodes are
        (veths made inside the namespaces, quiet IPv6, static neighbours,
        offloads off, tbf on the shaped links, the CPU steering of
        fanout_rx_cpu) with the routes of the tree.  The fork's link into
        branch b is its device vdn<b>."""
        spec.validate()
        self.keep_awake()
        host = self.add_namespace(f"{tag}h", host=True)
        trunk = [self.add_namespace(f"{tag}r{k}") for k in range(1, spec.trunk + 1)]
        branches = [[self.add_namespace(f"{tag}b{b}r{i}") for i in range(1, br.routers + 1)]
                    for b, br in enumerate(spec.branches)]
        dests = [self.add_namespace(f"{tag}b{b}d") for b in range(len(spec.branches))]
        path = BuiltFanout(spec=spec, tag=tag, host=host, trunk=trunk, branches=branches, dests=dests)
        self.paths.append(path)
        self.guard.nodes.update([host, *trunk, *path.routers, *dests])

        # Every link: (upper node, its device, lower node, its device, the
        # link's third octet, its LinkSpec).
        chain = [host] + trunk
        links = [(chain[j], "vdn", chain[j + 1], "vup", j, LinkSpec()) for j in range(spec.trunk)]
        for b, br in enumerate(spec.branches):
            nodes = [trunk[-1]] + branches[b] + [dests[b]]
            for i in range(br.routers + 1):
                links.append((nodes[i], f"vdn{b}" if i == 0 else "vdn", nodes[i + 1], "vup", branch_link(b, i),
                              br.links.get(i, LinkSpec())))
        ifaces = self._join_links(links)
        for b, ns in enumerate(dests):
            for n in range(1, spec.addrs + 1):
                run(["ip", "-n", ns, "addr", "add", f"{fanout_dest_addr(b, n)}/32", "dev", "lo"])
                run(["ip", "-n", ns, "-6", "addr", "add", f"{fanout_dest_addr(b, n, 6)}/128", "dev", "lo", "nodad"])
        after_shaping = set()
        for b, br in enumerate(spec.branches):
            shaped = [i for i, ls in br.links.items() if ls.rate_bit is not None]
            if shaped:
                after_shaping.update((branches[b] + [dests[b]])[min(shaped):])
        self._tree_nodes(host, path.routers, dests, ifaces, spec.icmp, spec.rps, after_shaping)

        self._fanout_routes(path)
        self._finish_links(links)
        return path

    def build_tree(self, spec: TreeSpec, tag: str = "t") -> BuiltTree:
        """Build a random tree (randtree.py): the host, the routers, the
        leaves, joined as a fan-out's nodes are (a parent's link to node n is
        its device vdn<n>, the child's vup), with the tree's routes and its
        cross traffic's sink routes.  Steering as on a fan-out: a node below
        a shaped link, and every answer's direction, on SENDER_CPU."""
        spec.validate()
        self.keep_awake()
        r = spec.routers
        host = self.add_namespace(f"{tag}h", host=True)
        routers = [self.add_namespace(f"{tag}r{n}") for n in range(1, r + 1)]
        dests = [self.add_namespace(f"{tag}d{leaf}") for leaf in range(len(spec.leaves))]
        path = BuiltTree(spec=spec, tag=tag, host=host, nodes=[host, *routers], dests=dests)
        self.paths.append(path)
        self.guard.nodes.update([host, *routers, *dests])
        nodes = path.nodes + dests
        links = [(nodes[p], f"vdn{n}", nodes[n], "vup", n - 1, spec.links.get(n - 1, LinkSpec()))
                 for n, p in enumerate(spec.node_parents(), 1)]
        ifaces = self._join_links(links)
        for leaf, ns in enumerate(dests):
            for a in range(1, spec.addrs + 1):
                run(["ip", "-n", ns, "addr", "add", f"{fanout_dest_addr(leaf, a)}/32", "dev", "lo"])
                run(["ip", "-n", ns, "-6", "addr", "add", f"{fanout_dest_addr(leaf, a, 6)}/128", "dev", "lo", "nodad"])
        after_shaping = {nodes[n] for n in range(1, len(nodes))
                         if any(spec.links.get(m - 1, LinkSpec()).rate_bit is not None for m in spec.ancestry(n))}
        self._tree_nodes(host, routers, dests, ifaces, spec.icmp, spec.rps, after_shaping)
        self._tree_routes(path)
        self._finish_links(links)
        return path

    def _tree_routes(self, path: BuiltTree) -> None:
        # Each node sends the links and leaves below it to the child on
        # their way (the child's own link is connected) and the whole link
        # net back to its parent; the host and the leaves send everything
        # to their one neighbour.  The cross traffic's sender routes the
        # sink over its link, the link's far end drops it (as on a chain).
        # IPv6 the same over the twins, with each router's route back to the
        # host naming its own address towards the host as the source.  One
        # shell per namespace.
        spec = path.spec
        nodes = path.nodes + path.dests
        parents = [0, *spec.node_parents()]
        r = spec.routers
        script: dict[str, list[str]] = {ns: [] for ns in nodes}
        for fam in (4, 6):
            ip = "ip -6 route add" if fam == 6 else "ip route add"
            addr = link_addr6 if fam == 6 else link_addr
            net = link_net6 if fam == 6 else (lambda j: f"{LINK_NET}.{j}.0/24")
            all_links = f"{LINK_NET6}::/32" if fam == 6 else f"{LINK_NET}.0.0/16"
            script[path.host].append(f"{ip} default via {addr(0, 1)}")
            for n in range(1, len(nodes)):
                up = nodes[n]
                if n > r:
                    script[up].append(f"{ip} default via {addr(n - 1, 0)}")
                    continue
                script[up].append(f"{ip} {all_links} via {addr(n - 1, 0)}")
                if fam == 6:
                    back = "dev vup" if n == 1 else f"via {addr(n - 1, 0)}"
                    script[up].append(f"{ip} {link_addr6(0, 0)}/128 {back} src {addr(n - 1, 1)}")
            for m in range(2, len(nodes)):
                chain = spec.ancestry(m)              # router 1 .. m
                for above, child in zip(chain, chain[1:]):
                    if child != m:
                        script[nodes[above]].append(f"{ip} {net(m - 1)} via {addr(child - 1, 1)}")
                    if m > r:
                        leaf_net = fanout_dest_net(m - r - 1, fam)
                        script[nodes[above]].append(f"{ip} {leaf_net} via {addr(child - 1, 1)}")
        c = spec.cross
        if c is not None:
            script[nodes[parents[c.link + 1]]].append(f"ip route add {CROSS_NET} via {link_addr(c.link, 1)}")
            script[nodes[c.link + 1]].append(f"ip route add blackhole {CROSS_NET}")
        for ns, lines in script.items():
            self.ns_shell(ns, "\n".join(lines))

    def _join_links(self, links: list[tuple]) -> dict[str, list[str]]:
        # The veths of a tree's links (upper node, its device, lower node, its
        # device, the link's third octet, ...) and their addresses: the upper
        # end .1, the lower .2 of 10.73.j.0/24 and its twin.  Returns each
        # namespace's devices.
        ifaces: dict[str, list[str]] = {}
        for a, dev_a, b_ns, dev_b, j, *_ in links:
            self._veth(a, dev_a, b_ns, dev_b)
            ifaces.setdefault(a, []).append(dev_a)
            ifaces.setdefault(b_ns, []).append(dev_b)
            run(["ip", "-n", a, "addr", "add", f"{link_addr(j, 0)}/24", "dev", dev_a])
            run(["ip", "-n", b_ns, "addr", "add", f"{link_addr(j, 1)}/24", "dev", dev_b])
            run(["ip", "-n", a, "-6", "addr", "add", f"{link_addr6(j, 0)}/64", "dev", dev_a, "nodad"])
            run(["ip", "-n", b_ns, "-6", "addr", "add", f"{link_addr6(j, 1)}/64", "dev", dev_b, "nodad"])
        return ifaces

    def _tree_nodes(self, host: str, routers: list[str], dests: list[str], ifaces: dict[str, list[str]],
                    icmp: IcmpLimits, rps: bool, after_shaping: set[str]) -> None:
        # Sysctls, offloads and steering of a tree's nodes, one shell per
        # namespace: routers forward with `icmp`'s limits, destinations
        # answer without limits, the steering is fanout_rx_cpu's.
        ethtool = find_program("ethtool", "ethtool")
        for ns in [host, *routers, *dests]:
            lines = ["sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0",
                     "sysctl -qw net.ipv4.conf.all.send_redirects=0 net.ipv4.conf.all.accept_redirects=0"]
            lim = {}
            if ns in dests:
                lim = IcmpLimits.off().sysctls()
            elif ns != host:
                lines.append("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1")
                lines.append("sysctl -qw net.ipv4.icmp_errors_use_inbound_ifaddr=0")
                lim = icmp.sysctls()
            if lim:
                lines.append("sysctl -qw " + " ".join(f"{k}={v}" for k, v in lim.items()))
            for dev in ifaces[ns]:
                lines.append(f"{ethtool} -K {dev} {OFFLOADS_OFF} >/dev/null")
                lines.append(f"sysctl -qw net.ipv4.conf.{dev}.rp_filter=0")
                if rps and ns != host:
                    cpu = fanout_rx_cpu(ns in after_shaping, dev)
                    lines.append(f"for q in /sys/class/net/{dev}/queues/rx-*; do echo {1 << cpu:x} > $q/rps_cpus; done")
                lines.append(f"ip link set dev {dev} up")
            self.ns_shell(ns, "\n".join(lines))

    def _finish_links(self, links: list[tuple]) -> None:
        # Static neighbours on both ends of every link of a tree, then tbf
        # on the upper end of its shaped ones.
        for a, dev_a, b_ns, dev_b, j, _ in links:
            for fam_addr in (link_addr, link_addr6):
                self._neighbour_pair(a, dev_a, fam_addr(j, 0), b_ns, dev_b, fam_addr(j, 1))
        for a, dev_a, _, _, _, lspec in links:
            self._shape(a, dev_a, lspec)

    def _fanout_routes(self, path: BuiltFanout) -> None:
        # Each router sends the links and destinations below it down the
        # tree and everything else of the plan back up: the trunk routers
        # before the fork the whole link net and the destinations' net
        # ahead (the links behind as /24s back), the fork each branch's
        # links and destination net into that branch, a branch router the
        # link net back (the links ahead as /24s, and its destination net,
        # ahead).  Nobody routes 10.76.0.0/16, as on a chain.  IPv6 the same
        # over the twins, plus the route back to the host with the router's
        # own address towards the host as its source (see _routes6).
        spec = path.spec
        t = spec.trunk
        host6 = f"{link_addr6(0, 0)}/128"
        for fam in (4, 6):
            addr = link_addr6 if fam == 6 else link_addr
            net = (lambda j: link_net6(j)) if fam == 6 else (lambda j: f"{LINK_NET}.{j}.0/24")
            all_links, all_dests = (f"{LINK_NET6}::/32", DEST_NET6) if fam == 6 else (f"{LINK_NET}.0.0/16", DEST_NET)

            def add(ns, *r):
                run(["ip", "-n", ns, *(["-6"] if fam == 6 else []), "route", "add", *r])

            add(path.host, "default", "via", addr(0, 1))
            for k in range(1, t + 1):
                ns, back = path.trunk[k - 1], addr(k - 1, 0)
                for j in range(0, k - 1):
                    add(ns, net(j), "via", back)
                if k < t:
                    add(ns, all_links, "via", addr(k, 1))
                    add(ns, all_dests, "via", addr(k, 1))
                else:
                    for b, br in enumerate(spec.branches):
                        first = addr(branch_link(b, 0), 1)
                        for i in range(1, br.routers + 1):
                            add(ns, net(branch_link(b, i)), "via", first)
                        add(ns, fanout_dest_net(b, fam), "via", first)
                if fam == 6:
                    add(ns, host6, *(["dev", "vup"] if k == 1 else ["via", back]), "src", addr(k - 1, 1))
            for b, br in enumerate(spec.branches):
                for i in range(1, br.routers + 1):
                    ns = path.branches[b][i - 1]
                    back, ahead = addr(branch_link(b, i - 1), 0), addr(branch_link(b, i), 1)
                    add(ns, all_links, "via", back)
                    for ii in range(i + 1, br.routers + 1):
                        add(ns, net(branch_link(b, ii)), "via", ahead)
                    add(ns, fanout_dest_net(b, fam), "via", ahead)
                    if fam == 6:
                        add(ns, host6, "via", back, "src", addr(branch_link(b, i - 1), 1))
                add(path.dests[b], "default", "via", addr(branch_link(b, br.routers), 0))

    def _neighbour_pair(self, ns_a: str, dev_a: str, addr_a: str, ns_b: str, dev_b: str, addr_b: str) -> None:
        # Permanent neighbour entries on both ends of one link (_neighbours).
        def mac(ns: str, dev: str) -> str:
            return json.loads(run(["ip", "-n", ns, "-j", "link", "show", "dev", dev]).stdout)[0]["address"]

        run(["ip", "-n", ns_a, "neigh", "replace", addr_b, "lladdr", mac(ns_b, dev_b), "dev", dev_a, "nud", "permanent"])
        run(["ip", "-n", ns_b, "neigh", "replace", addr_a, "lladdr", mac(ns_a, dev_a), "dev", dev_b, "nud", "permanent"])

    def _veth(self, ns_a: str, dev_a: str, ns_b: str, dev_b: str) -> None:
        # Created inside ns_a with its peer put straight into ns_b: the pair
        # never exists in the machine's namespace.
        run(["ip", "-n", ns_a, "link", "add", dev_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b])

    def _routes(self, path: BuiltPath, nodes: list[str]) -> None:
        spec = path.spec
        n = spec.routers
        add = lambda ns, *r: run(["ip", "-n", ns] + ["route", "add"] + list(r))
        # Host: everything goes to router 1 (there is no other way out).
        add(nodes[0], "default", "via", link_addr(0, 1))
        for k in range(1, n + 1):
            ns = nodes[k]
            back = link_addr(k - 1, 0)           # previous node
            ahead = link_addr(k, 1)              # next node
            for j in range(0, k - 1):            # links behind
                add(ns, f"{LINK_NET}.{j}.0/24", "via", back)
                if j + 1 in spec.parallel():
                    add(ns, f"{ALT_NET}.{j}.0/24", "via", back)
            for j in range(k + 1, n + 1):        # links ahead
                add(ns, f"{LINK_NET}.{j}.0/24", "via", ahead)
            for kk in spec.parallel():
                if kk - 1 > k:
                    add(ns, f"{ALT_NET}.{kk - 1}.0/24", "via", ahead)
            if spec.loop_at == k:
                add(ns, DEST_NET, "via", back)
            else:
                add(ns, DEST_NET, "via", ahead)
            if k + 1 in spec.split:
                table = str(100 + k)
                run(["ip", "-n", ns, "route", "add", DEST_NET, "via", alt_addr(k, 1), "table", table])
                for port in spec.split[k + 1]:
                    run(["ip", "-n", ns, "rule", "add", "ipproto", "udp", "dport", str(port),
                         "lookup", table, "priority", "100"])
            if spec.marked() == k + 1:
                table = str(ALT_TABLE_BASE + k)
                run(["ip", "-n", ns, "route", "add", DEST_NET, "via", alt_addr(k, 1), "table", table])
                run(["ip", "-n", ns, "rule", "add", "fwmark", str(ALT_MARK), "lookup", table, "priority", "100"])
        add(nodes[n + 1], "default", "via", link_addr(n, 0))
        self._routes6(path, nodes)
        c = spec.cross
        if c is not None:
            # The sender's node routes the sink over the shaped link; the far
            # end drops it without a word (a blackhole sends no ICMP).
            add(nodes[c.link], CROSS_NET, "via", link_addr(c.link, 1))
            run(["ip", "-n", nodes[c.link + 1], "route", "add", "blackhole", CROSS_NET])

    def _routes6(self, path: BuiltPath, nodes: list[str]) -> None:
        # The IPv6 twin of _routes: the same routes, rules and tables over
        # the twin addresses (cross traffic stays IPv4).
        spec = path.spec
        n = spec.routers
        add = lambda ns, *r: run(["ip", "-n", ns, "-6", "route", "add"] + list(r))
        rule = lambda ns, *r: run(["ip", "-n", ns, "-6", "rule", "add"] + list(r))
        add(nodes[0], "default", "via", link_addr6(0, 1))
        for k in range(1, n + 1):
            ns = nodes[k]
            back, ahead = link_addr6(k - 1, 0), link_addr6(k, 1)
            for j in range(0, k - 1):
                add(ns, link_net6(j), "via", back)
                if j + 1 in spec.parallel():
                    add(ns, link_net6(j, alt=True), "via", back)
            for j in range(k + 1, n + 1):
                add(ns, link_net6(j), "via", ahead)
            for kk in spec.parallel():
                if kk - 1 > k:
                    add(ns, link_net6(kk - 1, alt=True), "via", ahead)
            add(ns, DEST_NET6, "via", back if spec.loop_at == k else ahead)
            if k + 1 in spec.split:
                table = str(100 + k)
                add(ns, DEST_NET6, "via", alt_addr6(k, 1), "table", table)
                for port in spec.split[k + 1]:
                    rule(ns, "ipproto", "udp", "dport", str(port), "lookup", table, "priority", "100")
            if spec.marked() == k + 1:
                table = str(ALT_TABLE_BASE + k)
                add(ns, DEST_NET6, "via", alt_addr6(k, 1), "table", table)
                rule(ns, "fwmark", str(ALT_MARK), "lookup", table, "priority", "100")
            if not spec.router(k).reply_from_inbound:
                # An ICMPv6 error leaves from an address of the interface
                # the offending packet came in on, unless the route back to
                # its source names a source address: this route makes the
                # router answer the host from its address towards the host
                # (vup), as an IPv4 router answers, also to a packet that
                # came back through a loop or by a parallel link.  A router
                # that answers from the inbound link has no such route.
                via = ["dev", "vup"] if k == 1 else ["via", back]
                add(ns, f"{link_addr6(0, 0)}/128", *via, "src", link_addr6(k - 1, 1))
        add(nodes[n + 1], "default", "via", link_addr6(n, 0))

    def _neighbours(self, path: BuiltPath, nodes: list[str]) -> None:
        # Permanent neighbour entries on both ends of every link: no ARP
        # exchange delays the first probes of a run (through a delay line it
        # would cost two extra round trips) or mixes its frames into a train.
        def mac(ns: str, dev: str) -> str:
            return json.loads(run(["ip", "-n", ns, "-j", "link", "show", "dev", dev]).stdout)[0]["address"]

        pairs = [(nodes[j], "vdn", link_addr(j, 0), nodes[j + 1], "vup", link_addr(j, 1))
                 for j in range(path.spec.routers + 1)]
        pairs += [(nodes[k - 1], "vdn2", alt_addr(k - 1, 0), nodes[k], "vup2", alt_addr(k - 1, 1))
                  for k in path.spec.parallel()]
        pairs += [(nodes[j], "vdn", link_addr6(j, 0), nodes[j + 1], "vup", link_addr6(j, 1))
                  for j in range(path.spec.routers + 1)]
        pairs += [(nodes[k - 1], "vdn2", alt_addr6(k - 1, 0), nodes[k], "vup2", alt_addr6(k - 1, 1))
                  for k in path.spec.parallel()]
        for ns_a, dev_a, addr_a, ns_b, dev_b, addr_b in pairs:
            run(["ip", "-n", ns_a, "neigh", "replace", addr_b, "lladdr", mac(ns_b, dev_b), "dev", dev_a, "nud", "permanent"])
            run(["ip", "-n", ns_b, "neigh", "replace", addr_a, "lladdr", mac(ns_a, dev_a), "dev", dev_b, "nud", "permanent"])

    def _shape(self, ns: str, dev: str, lspec: LinkSpec) -> None:
        for cmd in shape_commands(ns, dev, lspec):
            run(cmd)

    def _firewall(self, path: BuiltPath, nodes: list[str]) -> None:
        spec = path.spec
        rules = {}
        for k in range(1, spec.routers + 1):
            if spec.router(k).silent:
                rules[k] = silent_ruleset()
            if spec.router(k).verify_checksums:
                rules[k] = rules.get(k, "") + checksum_ruleset()
        if spec.alternate is not None:
            rules[spec.alternate - 1] = rules.get(spec.alternate - 1, "") + alternate_ruleset()
        if spec.balance is not None:
            rules[spec.balance - 1] = rules.get(spec.balance - 1, "") + balance_ruleset(spec.balance_seed)
        if not rules:
            return
        nft = find_program("nft", "nftables")
        for node, text in rules.items():
            # Each ruleset declares the same table; nft merges the chains.
            run(["ip", "netns", "exec", nodes[node], nft, "-f", "-"], input=text)

    def set_rps(self, path: BuiltPath, on: bool) -> None:
        mask = f"{1 << ROUTER_CPU:x}" if on else "0"
        for ns in path.routers + [path.dest]:
            self.ns_shell(ns, f"for q in /sys/class/net/*/queues/rx-*; do "
                              f"case $q in /sys/class/net/lo/*) ;; *) echo {mask} > $q/rps_cpus;; esac; done")

    def invalid_drops(self, path: BuiltPath, k: int) -> int:
        """The packets that router k of path (a RouterSpec with
        verify_checksums) has dropped as invalid in its forward chain so far."""
        nft = find_program("nft", "nftables")
        out = run(["ip", "netns", "exec", path.routers[k - 1], nft, "-j", "list", "counter", "inet", "kvlab",
                   CHECKSUM_COUNTER]).stdout
        for item in json.loads(out)["nftables"]:
            if "counter" in item:
                return int(item["counter"]["packets"])
        raise LabError(f"router {k}: no counter {CHECKSUM_COUNTER} in {out[:200]!r}")

    def tc_stats(self, ns: str, dev: str = "vdn") -> str:
        return run(["tc", "-n", ns, "-s", "qdisc", "show", "dev", dev]).stdout


def withheld_by(routers: list[str]) -> int | None:
    """ICMP errors the routers' kernels withheld from a host for its per-host
    limit so far, summed over the routers: OutRateLimitHost of
    /proc/net/snmp and Icmp6OutRateLimitHost of /proc/net/snmp6, read in
    each router's namespace.  None when the kernel keeps no such count."""
    total = 0
    for ns in routers:
        r = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp", "/proc/net/snmp6"],
                           capture_output=True, text=True, timeout=30)
        lines = r.stdout.splitlines()
        icmp = [line.split() for line in lines if line.startswith("Icmp:")]
        six = [line.split() for line in lines if line.startswith("Icmp6OutRateLimitHost")]
        if len(icmp) < 2 or "OutRateLimitHost" not in icmp[0] or not six:
            return None
        total += int(icmp[1][icmp[0].index("OutRateLimitHost")]) + int(six[0][1])
    return total


def rx_cpu(spec: PathSpec, node: int, dev: str) -> int:
    """The CPU that handles what device `dev` of `node` receives.

    The forwarding of the train up to the first shaped link runs on
    ROUTER_CPU, away from the sender.  Past that link the train trickles at
    the link's rate, and the answers coming back have to be quick: an answer
    that waited behind the load block on ROUTER_CPU reached the host up to a
    millisecond late, which shortened every gap after the link.  So the
    routers after the first shaped link, and the answers' direction (vdn)
    everywhere, are handled on SENDER_CPU, where they cost the sender a few
    microseconds each.  Paths without shaping keep everything on ROUTER_CPU."""
    shaped = [j for j, link in spec.links.items() if link.rate_bit is not None]
    if not shaped:
        return ROUTER_CPU
    if node > min(shaped) or dev == "vdn":
        return SENDER_CPU
    return ROUTER_CPU


def fanout_rx_cpu(after_shaping: bool, dev: str) -> int:
    """rx_cpu for a node of a fan-out: a node past its branch's first shaped
    link, and the answers' direction (vdn, and the fork's vdn<b>), on
    SENDER_CPU; the rest on ROUTER_CPU."""
    return SENDER_CPU if after_shaping or dev.startswith("vdn") else ROUTER_CPU


# ---------------------------------------------------------------- C helpers

def tools_cache(tools_dir: str | None = None) -> FsPath:
    """The folder of the compiled helpers, made safe to run from
    (private_dir): the one given, $KVLAB_TOOLS, or /tmp/kvlab-tools-<uid>."""
    return private_dir(FsPath(tools_dir or os.environ.get("KVLAB_TOOLS") or f"/tmp/kvlab-tools-{os.getuid()}"))


def private_dir(path: FsPath) -> FsPath:
    """path as a folder that only this user can write, created with mode
    0700 when missing.  The lab runs what it finds there, as root, so a
    folder that another user owns or may write into (in /tmp anyone can
    create it first and plant a newer binary), or a symbolic link in its
    place, is refused rather than used or repaired."""
    path.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    uid = os.geteuid()
    if stat.S_ISLNK(st.st_mode):
        problem = "is a symbolic link"
    elif not stat.S_ISDIR(st.st_mode):
        problem = "is not a folder"
    elif st.st_uid != uid:
        problem = f"belongs to uid {st.st_uid}, not {uid}"
    elif st.st_mode & 0o022:
        problem = f"may be written by others (mode {stat.S_IMODE(st.st_mode):04o})"
    else:
        return path
    raise LabError(f"refusing the lab's tools folder {path}: it {problem}; remove it, "
                   "or set KVLAB_TOOLS to a folder of your own")


def build_tool(name: str, tools_dir: str | None = None, libs: tuple[str, ...] = ()) -> str:
    """Compile tools/<name>.c of this package once (again when the source
    changes) into the tools folder (tools_cache), linked with `libs`
    (-lNAME)."""
    src = LAB_DIR / "tools" / f"{name}.c"
    out_dir = tools_cache(tools_dir)
    out = out_dir / name
    if not out.exists() or out.stat().st_mtime < src.stat().st_mtime:
        tmp = out_dir / f".{name}.{os.getpid()}"
        run(["gcc", "-O2", "-Wall", "-Wextra", "-o", str(tmp), str(src), *(f"-l{lib}" for lib in libs)])
        os.replace(tmp, out)
    return str(out)


def module_argv(name: str, *args: str) -> list[str]:
    """The command that runs module kvlab.NAME of this package as a program
    (the lab's probes and watches, started through the guard in a lab
    namespace): `python3 -m` with the package's parent as PYTHONPATH, so it
    runs the very package this process imported."""
    return ["env", f"PYTHONPATH={LAB_DIR.parent}", PYTHON, "-m", f"kvlab.{name}", *args]


def sendloop_argv(dst: str, count: int, size: int, tools_dir: str | None = None) -> list[str]:
    """tools/sendloop: `count` datagrams of `size` bytes sent back to back,
    each like the prober's load packets (their ports and TTL)."""
    return [build_tool("sendloop", tools_dir), dst, str(count), str(size), str(train.SOURCE_PORT),
            str(train.LOAD_PORT), str(train.LOAD_TTL)]
