"""Emulated network paths in network namespaces: building them, running
programs across them, tearing them down.

A path is a chain of namespaces: one host, N routers and one destination,
joined by veth pairs that are created directly inside the namespaces (the
machine's own namespace never sees them, has no route to them and is never
joined to the lab).  A fan-out (fanout.py: shared routers, then branches to
many destinations) and a random tree (randtree.py) are built the same way.
The description of a path is in pathspec.py, the guard that keeps every
sender inside the lab in guard.py, the traffic control programs of a link
(tbf, loss and duplication filters, nftables rules) in shaping.py; import
their names from those modules.

`Lab` is put together from one module per concern: namespaces.py (the
run's namespaces, the programs it starts in them through the guard, the
teardown), chain.py (building a chain), branching.py (building a fan-out
and a tree) and routes.py (their routes, for either family); programs.py
runs the system programs and compiles the lab's C helpers.  The names
other modules and scripts use are importable from here as well.

The only way a Lab starts a program that sends packets is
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

from typing import overload

from kvlab.branching import BranchBuilder, fanout_rx_cpu
from kvlab.chain import OFFLOADS_OFF, ChainBuilder, rx_cpu
from kvlab.fanout import BuiltFanout, FanoutSpec
from kvlab.namespaces import (AWAKE_SECONDS, IPV6_QUIET, NAME_RE, PREFIX, AnyPath, cleanup_stale, delete_namespace,
                              lab_namespaces, pid_alive, run_owner, withheld_by)
from kvlab.pathspec import BuiltPath, PathSpec
from kvlab.programs import build_tool, find_program, module_argv, private_dir, run, sendloop_argv, tools_cache
from kvlab.randtree import BuiltTree, TreeSpec
from kvlab.routes import ALT_MARK, ALT_TABLE_BASE

__all__ = ["ALT_MARK", "ALT_TABLE_BASE", "AWAKE_SECONDS", "IPV6_QUIET", "NAME_RE", "OFFLOADS_OFF", "PREFIX", "AnyPath",
           "Lab", "build_tool", "cleanup_stale", "delete_namespace", "fanout_rx_cpu", "find_program", "lab_namespaces",
           "module_argv", "pid_alive", "private_dir", "run", "run_owner", "rx_cpu", "sendloop_argv", "tools_cache",
           "withheld_by"]


class Lab(ChainBuilder, BranchBuilder):
    """One lab run: the namespaces it made, the helpers it started, the
    guard (namespaces.Namespaces), and the paths it built."""

    @overload
    def build_path(self, spec: PathSpec, tag: str = "p") -> BuiltPath: ...
    @overload
    def build_path(self, spec: FanoutSpec, tag: str = "p") -> BuiltFanout: ...
    @overload
    def build_path(self, spec: TreeSpec, tag: str = "p") -> BuiltTree: ...

    def build_path(self, spec: PathSpec | FanoutSpec | TreeSpec, tag: str = "p") -> AnyPath:
        """Build a chain (a fan-out's description is built by build_fanout,
        a random tree's by build_tree)."""
        if isinstance(spec, FanoutSpec):
            return self.build_fanout(spec, tag)
        if isinstance(spec, TreeSpec):
            return self.build_tree(spec, tag)
        return self.build_chain(spec, tag)
