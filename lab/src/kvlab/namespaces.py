"""A lab run's namespaces and the processes it starts in them.

`Namespaces` is the part of `netlab.Lab` that makes the run's namespaces
(`add_namespace`), starts every program in them through the guard (senders,
helpers, the cross traffic, the gap watches), keeps ROUTER_CPU awake, and
tears all of it down (`close`, also on SIGINT/SIGTERM/SIGHUP and at exit).
The functions beside it find, and delete, the namespaces of any lab run:
`cleanup_stale()` removes what dead runs left.

The only way a lab starts a program that sends packets is
`sender_command` / `run_sender` / `start_sender`: they run the program
through `ip netns exec` in a host namespace that this run created itself,
and refuse anything else.  `nsguard.py` repeats the check from inside the
namespace right before it hands over to the sender.
"""

from __future__ import annotations

import atexit
import contextlib
import json
import os
import re
import secrets
import signal
import subprocess
import threading
import time
from collections.abc import Iterator
from types import FrameType
from typing import Any, Self, TypeAlias

from kvlab.fanout import BuiltFanout
from kvlab.guard import NETNS_DIR, ROUTER_CPU, SENDER_CPU, Guard, GuardError, ns_identity
from kvlab.pathspec import CROSS_MAX_PACKETS, CROSS_SINK, BuiltPath, LabError
from kvlab.programs import build_tool, module_argv, run
from kvlab.randtree import BuiltTree

# Whatever Lab.build_path built: a chain, a fan-out or a random tree.
AnyPath: TypeAlias = BuiltPath | BuiltFanout | BuiltTree

# Every namespace of a lab run is named PREFIX<pid>x<hex>-<path><role>, so the
# cleanup can tell which run made it and whether that run is still alive.
PREFIX = "kvl"

# The longest a lab keeps ROUTER_CPU awake (Lab.keep_awake); the spinner
# also ends with the process that started it.
AWAKE_SECONDS = 4 * 3600

# IPv6 in the lab's namespaces: on, but quiet.  No duplicate address
# detection (an address is usable at once), no router solicitations, no
# autoconfiguration or router advertisements, no link-local addresses (so
# no redirects either: the kernel sends them only to link-local targets),
# and the listener reports of a link's multicast groups all sent at once
# when it comes up, during the build, instead of repeated over the next
# seconds into the middle of a train.  Neighbours are static (chain.py).
IPV6_QUIET = {"disable_ipv6": 0, "accept_dad": 0, "dad_transmits": 0, "router_solicitations": 0, "accept_ra": 0,
              "autoconf": 0, "addr_gen_mode": 1, "mldv1_unsolicited_report_interval": 0,
              "mldv2_unsolicited_report_interval": 0, "accept_redirects": 0}


# ---------------------------------------------------------------- any run's namespaces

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



# ---------------------------------------------------------------- one run's

class Namespaces:
    """One lab run: the namespaces it made, the helpers it started, the guard
    (netlab.Lab adds the building of paths)."""

    def __init__(self, tools_dir: str | None = None) -> None:
        self.run_id = f"{PREFIX}{os.getpid()}x{secrets.token_hex(2)}"
        self.guard = Guard(self.run_id)
        self.helpers: list[subprocess.Popen[Any]] = []
        self.paths: list[AnyPath] = []
        self.tools_dir = tools_dir
        self._old_handlers: dict[int, Any] = {}
        self._awake: subprocess.Popen[bytes] | None = None
        atexit.register(self.close)   # also when used without a with block

    @property
    def created(self) -> dict[str, tuple[int, int]]:
        """Every namespace of this run -> its identity (empty after teardown)."""
        return self.guard.created

    # -- lifetime

    def __enter__(self) -> Self:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)

    def _on_signal(self, signum: int, frame: FrameType | None) -> None:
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
                   wrapper: list[str] | None = None, dst: str | list[str] | None = None) -> subprocess.CompletedProcess[str]:
        cmd = self.sender_command(ns, argv, cpu=cpu, user=user, setuid_user=setuid_user, wrapper=wrapper, dst=dst)
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)

    def start_sender(self, ns: str, argv: list[str], cpu: int | None = SENDER_CPU, any_node: bool = False,
                     user: str | None = None, setuid_user: str | None = None, wrapper: list[str] | None = None,
                     dst: str | list[str] | None = None, **popen: Any) -> subprocess.Popen[Any]:
        proc = subprocess.Popen(self.sender_command(ns, argv, cpu=cpu, any_node=any_node, user=user,
                                                    setuid_user=setuid_user, wrapper=wrapper, dst=dst), **popen)
        self.helpers.append(proc)
        return proc

    # -- cross traffic

    def cross_command(self, path: AnyPath, seconds: float | None = None) -> list[str]:
        """The guarded command of the path's cross-traffic sender (in node
        `cross.link`, pinned to ROUTER_CPU, bounded in time and packets)."""
        c = path.spec.cross
        if c is None or isinstance(path, BuiltFanout):
            raise LabError("the path has no cross traffic")
        seconds = c.max_s if seconds is None else min(seconds, c.max_s)
        packets = min(int(seconds * 1e6 / c.interval_us()) + 1, CROSS_MAX_PACKETS)
        tool = build_tool("crossload", self.tools_dir)
        return self.sender_command(path.link_sender(c.link), [tool, CROSS_SINK, str(c.rate_bit), str(c.size),
                                                          f"{seconds:.3f}", str(packets)],
                                   cpu=ROUTER_CPU, any_node=True)

    def start_cross(self, path: AnyPath, seconds: float | None = None) -> subprocess.Popen[str]:
        proc = subprocess.Popen(self.cross_command(path, seconds), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.helpers.append(proc)
        return proc

    def run_on_path(self, path: AnyPath, argv: list[str], timeout: float = 120, cpu: int | None = SENDER_CPU,
                    user: str | None = None, dst: str | list[str] | None = None) -> subprocess.CompletedProcess[str]:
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
    def cross_traffic(self, path: AnyPath) -> Iterator[None]:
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
                raise LabError(f"cross traffic ended early ({cross.returncode}): {cross.stderr.read().strip() if cross.stderr else ''}")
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
    def lasting_cross_traffic(self, path: AnyPath) -> Iterator[None]:
        """cross_traffic for a block that may outlast the cross sender's
        `max_s`: a thread starts a fresh, again bounded, sender each time
        one has run `max_s`, until the block ends (a gap of about
        `settle_s` between two).  The block begins once the first has
        settled."""
        c = path.spec.cross
        if c is None:
            yield
            return
        done, started = threading.Event(), threading.Event()
        errors: list[Exception] = []
        max_s = c.max_s

        def renew() -> None:
            try:
                while not done.is_set():
                    with self.cross_traffic(path):
                        started.set()
                        done.wait(max_s)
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

    def start_watch(self, path: BuiltPath, hop: int, seconds: float = 30.0, family: int = 4) -> subprocess.Popen[Any]:
        """Start watching, at the router of `hop` (0-based), when the prober's
        head and tail packet of that hop arrive there (watchgap.py; the IPv6
        train with family 6); returns once the watch is in place.
        finish_watch() gives the result."""
        proc = self.start_helper(path.node_ns(hop + 1),
                                 module_argv("watchgap", "vup", str(hop + 1), str(seconds), str(family)),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert proc.stdout is not None and proc.stderr is not None   # both pipes
        line = proc.stdout.readline()
        if '"ready"' not in line:
            proc.kill()
            raise LabError(f"gap watch did not start: {line.strip()} {proc.stderr.read().strip()}")
        return proc

    def finish_watch(self, proc: subprocess.Popen[Any], timeout: float = 35.0) -> dict[str, Any]:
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
    def start_helper(self, ns: str, argv: list[str], cpu: int | None = ROUTER_CPU, **popen: Any) -> subprocess.Popen[Any]:
        proc = subprocess.Popen(self.guard.helper_command(ns, argv, cpu=cpu), **popen)
        self.helpers.append(proc)
        return proc

    def ns_shell(self, ns: str, script: str) -> subprocess.CompletedProcess[str]:
        """Configure a namespace of this run (sysctl, ethtool, sysfs) with one shell."""
        if ns not in self.created:
            raise GuardError(f"{ns!r} is not a namespace of lab run {self.run_id}")
        return run(["ip", "netns", "exec", ns, "sh", "-ec", script])

    # -- the routers' CPU

    def keep_awake(self) -> None:
        """Keeps ROUTER_CPU from idling while this lab lasts (tools/awake.c:
        on a virtual machine an idle CPU took up to 2 ms to wake for the
        packets steered to it).  KVLAB_AWAKE=0 leaves it idle."""
        wanted = os.environ.get("KVLAB_AWAKE", "1") != "0" and (os.cpu_count() or 1) > ROUTER_CPU
        if self._awake is not None or not wanted:
            return
        self._awake = subprocess.Popen([build_tool("awake", self.tools_dir), str(ROUTER_CPU), str(AWAKE_SECONDS)])
        self.helpers.append(self._awake)


    def set_rps(self, path: BuiltPath, on: bool) -> None:
        mask = f"{1 << ROUTER_CPU:x}" if on else "0"
        for ns in path.routers + [path.dest]:
            self.ns_shell(ns, f"for q in /sys/class/net/*/queues/rx-*; do "
                              f"case $q in /sys/class/net/lo/*) ;; *) echo {mask} > $q/rps_cpus;; esac; done")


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

