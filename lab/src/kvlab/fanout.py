"""The fan-out: many destinations behind shared first routers, as data.

A fan-out is a tree instead of a chain:

    host - router 1 .. router T (the trunk, shared) -+- branch 0: its routers - its destination
                                                     +- branch 1: ...
                                                     +- ...

Router T, the last of the trunk, is the fork: every branch starts there
with a link of its own.  A branch is a chain of routers with its own shaped
links, ending at a destination node that holds several addresses, so one
campaign has many destinations whose paths share the trunk and part ways at
the fork, each with its bottleneck at its own depth and rate.

Seen from the host, a destination of branch b is a chain of T + D_b routers
(D_b: the branch's routers): `FanoutSpec.chain(b)` is that chain as a
PathSpec with the same links shaped at the same depth (branch link i is the
chain's link T + i), which gives its expected answer, the tbf bucket the
runner checks -s against and the gap model's rate; only the addresses
differ from the chain plan.

Address plan (inside the lab's nets, pathspec.LAB_NETS):

* trunk link j (0..T - 1, host to router 1 is link 0) is 10.73.j.0/24, as in
  the chain plan: node j holds .1, node j + 1 holds .2, so trunk router k
  answers from 10.73.(k - 1).2;
* branch b's link i (0..D_b; link 0 joins the fork to the branch's first
  router, link D_b its last router to its destination) is
  10.73.(10 (b + 1) + i).0/24, so the branch's router i answers from
  10.73.(10 (b + 1) + i - 1).2 (branch 2's first router: 10.73.30.2);
* branch b's destinations are 10.75.b.1 .. 10.75.b.A (/32s on the
  destination's loopback, 10.75.b.0/24 routed down the branch): branch 0's
  first is the chain's destination 10.75.0.1, which kvlab run's {dst} names;
* IPv6: every address's twin (pathspec.twin6: 10.73.42.2 is fd00:73:42::2,
  10.75.3.1 is fd00:75:3::1).

Nothing here runs a command; netlab.Lab.build_fanout builds one.
"""

from __future__ import annotations

import ipaddress
from dataclasses import dataclass, field

from kvlab.expect import Expect
from kvlab.pathspec import (LINK_NET, IcmpLimits, LabError, LinkSpec, PathSpec, RouterSpec, link_addr,
                            rate_link_problem, twin6)
from kvlab.train import END

# Branch b's links are 10.73.(BRANCH_STRIDE (b + 1) + i): the trunk keeps
# 10.73.0-9, a branch has at most BRANCH_STRIDE links.
BRANCH_STRIDE = 10
MAX_TRUNK = BRANCH_STRIDE - 1
MAX_BRANCH_ROUTERS = BRANCH_STRIDE - 1
MAX_BRANCHES = 255 // BRANCH_STRIDE - 1
MAX_ADDRS = 254
DEST_NET6_PREFIX = "fd00:75"


@dataclass
class BranchSpec:
    """One branch: `routers` routers after the fork, then its destination.
    links: LinkSpec by branch link 0..routers (link 0 leaves the fork)."""
    routers: int
    links: dict[int, LinkSpec] = field(default_factory=dict)


@dataclass
class FanoutSpec:
    """A trunk of `trunk` routers shared by every branch, router `trunk`
    forking into `branches`; `addrs` destination addresses per branch;
    `icmp` the ICMP limits of every router (the destinations' are off)."""
    trunk: int
    branches: list[BranchSpec]
    addrs: int = 4
    icmp: IcmpLimits = field(default_factory=IcmpLimits.off)
    rps: bool = True
    # A fan-out has no cross traffic (netlab.Lab.cross_traffic asks).
    cross: None = None

    def validate(self) -> None:
        if not 1 <= self.trunk <= MAX_TRUNK:
            raise LabError(f"a fan-out's trunk must have 1..{MAX_TRUNK} routers, not {self.trunk}")
        if not 1 <= len(self.branches) <= MAX_BRANCHES:
            raise LabError(f"a fan-out must have 1..{MAX_BRANCHES} branches, not {len(self.branches)}")
        if not 1 <= self.addrs <= MAX_ADDRS:
            raise LabError(f"a fan-out's destinations must have 1..{MAX_ADDRS} addresses, not {self.addrs}")
        for b, br in enumerate(self.branches):
            if not 1 <= br.routers <= MAX_BRANCH_ROUTERS:
                raise LabError(f"branch {b}: 1..{MAX_BRANCH_ROUTERS} routers, not {br.routers}")
            for i, ls in br.links.items():
                if not 0 <= i <= br.routers:
                    raise LabError(f"branch {b}: link {i} outside 0..{br.routers}")
                problem = rate_link_problem(ls, "fan-out")
                if problem:
                    raise LabError(f"branch {b}: link {i}: {problem}")

    def chain(self, b: int) -> PathSpec:
        """The chain a destination of branch b sees (module comment)."""
        br = self.branches[b]
        routers = self.trunk + br.routers
        return PathSpec(routers=routers, links={self.trunk + i: ls for i, ls in br.links.items()},
                        router_opts={k: RouterSpec(icmp=self.icmp) for k in range(1, routers + 1)}, rps=self.rps)

    def destinations(self, family: int = 4) -> list[str]:
        """Every destination address, the branches taken in turn (the first
        address of every branch, then the second ...), so that surveys run
        side by side in a campaign go down different branches."""
        return [dest_addr(b, a, family) for a in range(1, self.addrs + 1) for b in range(len(self.branches))]

    def branch_of(self, addr: str) -> int | None:
        """The branch whose destination holds addr (either family), or None."""
        for b in range(len(self.branches)):
            for a in range(1, self.addrs + 1):
                if addr in (dest_addr(b, a), dest_addr(b, a, 6)):
                    return b
        return None

    def routers_of(self, b: int, family: int = 4) -> list[str]:
        """The addresses the routers of branch b's path answer from, hop by
        hop: the trunk's, then the branch's."""
        trunk = [link_addr(k - 1, 1) for k in range(1, self.trunk + 1)]
        branch = [link_addr(branch_link(b, i - 1), 1) for i in range(1, self.branches[b].routers + 1)]
        out = trunk + branch
        return [twin6(a) for a in out] if family == 6 else out

    def expect(self, b: int, family: int = 4) -> Expect:
        """What a survey of a destination of branch b calls for: its routers
        (those the prober's default TTLs reach), the first router after its
        tightest shaped link (the trunk's routers come first) and that rate."""
        shaped = {i: ls.rate_bit for i, ls in self.branches[b].links.items() if ls.rate_bit is not None}
        routers = self.routers_of(b, family)[:END]
        if not shaped:
            return Expect(routers=routers)
        tight = min(shaped, key=lambda i: (shaped[i], i))
        return Expect(routers=routers, choke_hop=self.trunk + tight, rate_bit=shaped[tight])


def branch_link(b: int, i: int) -> int:
    """The third octet of branch b's link i (10.73.X.0/24)."""
    return BRANCH_STRIDE * (b + 1) + i


def dest_addr(b: int, a: int, family: int = 4) -> str:
    """Branch b's destination address number a (1-based)."""
    addr = f"10.75.{b}.{a}"
    return twin6(addr) if family == 6 else addr


def dest_net(b: int, family: int = 4) -> str:
    """The net routed down branch b to its destination."""
    return str(ipaddress.IPv6Network(f"{DEST_NET6_PREFIX}:{b}::/64")) if family == 6 else f"10.75.{b}.0/24"


def branch_link_net(b: int, i: int) -> str:
    return f"{LINK_NET}.{branch_link(b, i)}.0/24"


@dataclass
class BuiltFanout:
    """A fan-out that a Lab has built: its namespaces by role."""
    spec: FanoutSpec
    tag: str
    host: str
    trunk: list[str]                  # routers 1..T
    branches: list[list[str]]         # each branch's routers, in order
    dests: list[str]                  # each branch's destination
    cross_log: list[str] = field(default_factory=list)

    @property
    def routers(self) -> list[str]:
        return self.trunk + [ns for branch in self.branches for ns in branch]

    @property
    def dest_addr(self) -> str:
        return dest_addr(0, 1)

    @property
    def dest_addr6(self) -> str:
        return dest_addr(0, 1, 6)

    def dest_addr_of(self, family: int = 4) -> str:
        return dest_addr(0, 1, family)
