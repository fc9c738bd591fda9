"""Random trees: many destinations behind shared routers of random depth, as data.

A random tree is a tree of routers below the host, drawn from a seed:

    host - router 1 .. router T (the trunk) - router T forks, and so do
    routers below it, at several depths; destinations hang off routers

Every router but the trunk's first T - 1 may fork; a leaf is a destination
node (several addresses on its loopback) hanging off a router.  The same
seed gives the same tree (`random_tree`); `TreeSpec` is the tree as data,
and it can also be written by hand.

Bottlenecks (tbf on a router's uplink) are placed by kind, each at least
once in every tree the generator makes (`TreeSpec.kinds` says which
destinations have which):

* own     link 0, the host's own link to router 1, shared by every path.  A
          tighter own link would be every path's answer and hide every
          other bottleneck, so the generator makes it the loosest shaped
          link of the tree: it is the answer (hop 0) of exactly the
          destinations with nothing else shaped on their way;
* shared  the uplink of a router below the first fork with two or more
          leaves under it, shared by their paths;
* branch  the uplink of a router with a single leaf under it;
* two     a destination with a shared bottleneck and a tighter branch one
          below it on its one path (the answer is the deeper, tighter one);
* cross   paced cross traffic over a shaped shared link (`cross`).

A destination's answer is the first router after its tightest shaped link
(as `FanoutSpec.expect`); `chain(leaf)` is the chain that destination sees.

Address plan (inside the lab's nets, pathspec.LAB_NETS).  Nodes are
numbered 0 (the host), 1..R (the routers, every router after its parent),
then the leaves R + 1 .. R + L:

* node n's uplink (towards the host) is link n - 1, 10.73.(n - 1).0/24: the
  parent holds .1, node n holds .2, so router n answers from 10.73.(n - 1).2
  (the trunk's routers as on a chain);
* leaf l's (0-based) addresses are 10.75.l.1 .. 10.75.l.A, its net
  10.75.l.0/24 (as a fan-out's branch l: fanout.dest_addr, dest_net);
* IPv6: every address's twin (pathspec.twin6).

Nothing here runs a command; netlab.Lab.build_tree builds one.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field

from kvlab.expect import Expect
from kvlab.fanout import dest_addr
from kvlab.pathspec import (CROSS_MAX_SECONDS, CrossSpec, IcmpLimits, LabError, LinkSpec, PathSpec, RouterSpec, link_addr,
                            rate_link_problem, twin6)
from kvlab.train import END

# Links are 10.73.0-255.0/24 and leaves 10.75.0-254: routers and leaves
# together take one link each.
MAX_LINKS = 256
MAX_LEAVES = 255
MAX_ADDRS = 254
# The deepest router: kovrin's default train reaches hop END.
MAX_DEPTH = 12
# The fewest routers on a destination's path in a generated tree: the
# detection cleans a path of three hops or fewer away, so it would find no
# bottleneck on one, and the fan-out's shortest path has five.
MIN_HOPS = 5
KINDS = ("own", "shared", "branch", "two", "cross")
MBIT = 1_000_000

# The generator's rates (bit/s): the own link is the loosest; a shared
# bottleneck is looser than every branch one, so a destination with both
# (kind two) has its answer on the branch.
OWN_RATE = 45 * MBIT
SHARED_RATES = (20 * MBIT, 25 * MBIT, 30 * MBIT)
BRANCH_RATES = (5 * MBIT, 8 * MBIT, 10 * MBIT, 15 * MBIT)
# The share of the other leaves (beyond those that place every kind) that
# get a branch bottleneck of their own.
BRANCH_SHARE = 0.4
# Cross traffic takes this share of its link's rate.
CROSS_SHARE = 0.5
# Cross datagrams of 1000 bytes: half the packets of the lab's default for
# the same rate, on the routers' CPU.
CROSS_SIZE = 1000
# Draws of a tree before the generator gives up finding every kind.
ATTEMPTS = 200


@dataclass
class TreeSpec:
    """A tree of routers: `parents[n - 1]` is router n's parent node (0, the
    host, for router 1 only; a parent comes before its children), `leaves[l]`
    the router that leaf l hangs off, `addrs` addresses on every leaf;
    `links` the LinkSpec of link j (router j + 1's uplink; links to leaves
    are not shaped); `cross` cross traffic over one shaped link (its `link`
    the link's number, sent by the link's upper node); `icmp` every router's
    ICMP limits (the leaves' are off); `seed` the generator's seed, if any."""
    parents: list[int]
    leaves: list[int]
    addrs: int = 4
    links: dict[int, LinkSpec] = field(default_factory=dict)
    cross: CrossSpec | None = None
    icmp: IcmpLimits = field(default_factory=IcmpLimits.kernel)
    rps: bool = True
    seed: int | None = None

    @property
    def routers(self) -> int:
        return len(self.parents)

    def validate(self) -> None:
        r = self.routers
        if r < 1 or self.parents[0] != 0:
            raise LabError("a tree starts with router 1 on the host's link (parents[0] = 0)")
        for n, p in enumerate(self.parents[1:], 2):
            if not 1 <= p < n:
                raise LabError(f"router {n}: parent {p} must be a router before it (1..{n - 1})")
        if not 1 <= len(self.leaves) <= MAX_LEAVES:
            raise LabError(f"a tree must have 1..{MAX_LEAVES} leaves, not {len(self.leaves)}")
        if r + len(self.leaves) > MAX_LINKS:
            raise LabError(f"{r} routers and {len(self.leaves)} leaves need more than {MAX_LINKS} links")
        if not 1 <= self.addrs <= MAX_ADDRS:
            raise LabError(f"a leaf must have 1..{MAX_ADDRS} addresses, not {self.addrs}")
        for l, p in enumerate(self.leaves):
            if not 1 <= p <= r:
                raise LabError(f"leaf {l}: parent {p} is not a router (1..{r})")
        ends = set(self.leaves) | set(self.parents)
        for n in range(1, r + 1):
            if n not in ends:
                raise LabError(f"router {n} leads to no destination")
            if self.depth(n) > MAX_DEPTH:
                raise LabError(f"router {n} is {self.depth(n)} hops deep, more than {MAX_DEPTH}")
        for j, ls in self.links.items():
            if not 0 <= j < r:
                raise LabError(f"link {j} is no router's uplink (0..{r - 1})")
            problem = rate_link_problem(ls, "tree")
            if problem:
                raise LabError(f"link {j}: {problem}")
        if self.cross is not None:
            c = self.cross
            link_rate = self.links[c.link].rate_bit if c.link in self.links else None
            if link_rate is None:
                raise LabError(f"cross traffic over link {c.link}, which is not shaped")
            if not 0 < c.rate_bit < link_rate:
                raise LabError(f"cross traffic over link {c.link} must be slower than the link")

    # ---- the tree's shape

    def depth(self, n: int) -> int:
        """Router n's hop count from the host (router 1: 1)."""
        return len(self.ancestry(n))

    def path_to(self, leaf: int) -> list[int]:
        """The routers from router 1 down to the one leaf hangs off."""
        return self.ancestry(self.leaves[leaf])

    def node_parents(self) -> list[int]:
        """The parent of every node 1..R + L (routers, then leaves)."""
        return self.parents + self.leaves

    def ancestry(self, n: int) -> list[int]:
        """Node n's way from router 1: the routers down to its parent, then n."""
        parents = self.node_parents()
        out = []
        while n:
            out.append(n)
            n = parents[n - 1]
        return out[::-1]

    def leaves_under(self, n: int) -> list[int]:
        """The leaves whose path crosses router n."""
        return [l for l in range(len(self.leaves)) if n in self.path_to(l)]

    def fork_depths(self) -> set[int]:
        """The depths of the routers with two or more children (routers or leaves)."""
        children: dict[int, int] = {}
        for p in self.parents[1:] + self.leaves:
            children[p] = children.get(p, 0) + 1
        return {self.depth(n) for n, c in children.items() if c >= 2}

    # ---- what a destination sees

    def chain(self, leaf: int) -> PathSpec:
        """The chain a destination of `leaf` sees: its routers, its path's
        shaped links at their hops (router n's uplink is the chain's link
        depth(n) - 1) and the cross traffic, if it crosses its path."""
        path = self.path_to(leaf)
        links = {i: self.links[n - 1] for i, n in enumerate(path) if n - 1 in self.links}
        cross = None
        if self.cross is not None and self.cross.link + 1 in path:
            cross = CrossSpec(link=path.index(self.cross.link + 1), rate_bit=self.cross.rate_bit,
                              size=self.cross.size)
        return PathSpec(routers=len(path), links=links, cross=cross,
                        router_opts={k: RouterSpec(icmp=self.icmp) for k in range(1, len(path) + 1)}, rps=self.rps)

    def destinations(self, family: int = 4) -> list[str]:
        """Every destination address, the leaves taken in turn (the first
        address of every leaf, then the second ...)."""
        return [dest_addr(l, a, family) for a in range(1, self.addrs + 1) for l in range(len(self.leaves))]

    def branch_of(self, addr: str) -> int | None:
        """The leaf that holds addr (either family), or None (the name is a
        fan-out's, so that a campaign's lines read alike on both)."""
        for l in range(len(self.leaves)):
            for a in range(1, self.addrs + 1):
                if addr in (dest_addr(l, a), dest_addr(l, a, 6)):
                    return l
        return None

    def routers_of(self, leaf: int, family: int = 4) -> list[str]:
        """The addresses the routers of leaf's path answer from, hop by hop."""
        out = [link_addr(n - 1, 1) for n in self.path_to(leaf)]
        return [twin6(a) for a in out] if family == 6 else out

    def expect(self, leaf: int, family: int = 4) -> Expect:
        """What a survey of a destination of `leaf` calls for: its routers
        (those the default TTLs reach), the first router after the tightest
        shaped link of its path (the shallower of two alike) and that rate."""
        routers = self.routers_of(leaf, family)[:END]
        shaped = {hop: ls.rate_bit for hop, ls in self.chain(leaf).links.items() if ls.rate_bit is not None}
        if not shaped:
            return Expect(routers=routers)
        tight = min(shaped, key=lambda i: (shaped[i], i))
        return Expect(routers=routers, choke_hop=tight, rate_bit=shaped[tight])

    def kinds(self) -> dict[str, list[int]]:
        """The leaves of each kind of bottleneck (module comment): own, the
        leaves answered at hop 0; shared and branch, the leaves whose answer
        is a shared or single-leaf link; two, the leaves with two shaped
        links besides the own link; cross, the leaves whose path crosses the
        cross traffic."""
        out: dict[str, list[int]] = {k: [] for k in KINDS}
        for l in range(len(self.leaves)):
            path = self.path_to(l)
            hop = self.expect(l).choke_hop
            if hop == 0:
                out["own"].append(l)
            elif hop is not None:
                out["shared" if len(self.leaves_under(path[hop])) >= 2 else "branch"].append(l)
            if sum(1 for n in path[1:] if n - 1 in self.links) >= 2:
                out["two"].append(l)
            if self.cross is not None and self.cross.link + 1 in path:
                out["cross"].append(l)
        return out


def random_tree(seed: int, leaves: int = 25, addrs: int = 4, routers: int | None = None,
                icmp: IcmpLimits | None = None) -> TreeSpec:
    """The tree of `seed`: a trunk of 1..3 routers, then `routers` (default
    as many as leaves) routers each hung off a random router at or below the
    fork (no deeper than MAX_DEPTH), and below every router without a child
    router that is less than MIN_HOPS deep a chain of routers down to that
    depth; `leaves` leaves, one off every router without a child router, the
    rest off random routers at least MIN_HOPS deep; every kind of bottleneck
    placed (module comment) and forks at two depths at least; the kernel's
    ICMP limits on every router unless `icmp` says otherwise.  Draws again
    (from the same generator, so still determined by the seed) when a tree
    cannot hold every kind."""
    if leaves < 4:
        raise LabError(f"a random tree needs 4 leaves at least to hold every kind of bottleneck, not {leaves}")
    rng = random.Random(seed)
    count = routers if routers is not None else max(4, leaves)
    for _ in range(ATTEMPTS):
        spec = _draw(rng, leaves, addrs, count, icmp or IcmpLimits.kernel())
        if spec is not None:
            spec.seed = seed
            spec.validate()
            return spec
    raise LabError(f"seed {seed}: no tree of {leaves} leaves and {count} routers holds every kind of bottleneck")


def _draw(rng: random.Random, leaves: int, addrs: int, count: int, icmp: IcmpLimits) -> TreeSpec | None:
    trunk = rng.randint(1, 3)
    if count < trunk + 2:
        return None
    parents = [k for k in range(trunk)]                  # router k + 1's parent is k
    depth = {n: n for n in range(1, trunk + 1)}
    while len(parents) < count:
        p = rng.choice([n for n in range(trunk, len(parents) + 1) if depth[n] < MAX_DEPTH])
        parents.append(p)
        depth[len(parents)] = depth[p] + 1
    # A router without a child router that is too shallow for a
    # destination gets a chain of routers down to MIN_HOPS.
    for n in range(trunk, count + 1):
        if n not in parents[1:] and depth[n] < MIN_HOPS:
            p = n
            while depth[p] < MIN_HOPS:
                parents.append(p)
                p = len(parents)
                depth[p] = depth[parents[-1]] + 1
    has_child = set(parents[1:])
    ends = [n for n in range(trunk, len(parents) + 1) if n not in has_child]
    if len(ends) > leaves:
        return None
    deep = [n for n in range(trunk, len(parents) + 1) if depth[n] >= MIN_HOPS]
    leaf_parents = ends + [rng.choice(deep) for _ in range(leaves - len(ends))]
    rng.shuffle(leaf_parents)
    spec = TreeSpec(parents=parents, leaves=leaf_parents, addrs=addrs, icmp=icmp)
    if len(spec.fork_depths()) < 2:
        return None
    routers = range(1, len(parents) + 1)
    under = {n: spec.leaves_under(n) for n in routers}
    shared = [n for n in routers if n > trunk and len(under[n]) >= 2]
    single = [n for n in routers if n > trunk and len(under[n]) == 1]
    # A shared router with a single-leaf router below it takes kind two.
    pairs = [(s, b) for s in shared for b in single if under[b][0] in under[s]]
    if not pairs:
        return None
    s, b = rng.choice(pairs)
    links = {0: LinkSpec(rate_bit=OWN_RATE),
             s - 1: LinkSpec(rate_bit=rng.choice(SHARED_RATES)),
             b - 1: LinkSpec(rate_bit=rng.choice(BRANCH_RATES))}
    # A second shared bottleneck, apart from the first, whose answer is
    # its own for the leaves without a branch one below it.
    apart = [n for n in shared if not set(under[n]) & set(under[s])]
    if not apart:
        return None
    s2 = rng.choice(apart)
    links[s2 - 1] = LinkSpec(rate_bit=rng.choice(SHARED_RATES))
    for n in single:
        if n != b and not set(under[n]) & set(under[s2]) and rng.random() < BRANCH_SHARE:
            links[n - 1] = LinkSpec(rate_bit=rng.choice(BRANCH_RATES))
    cross_link = rng.choice([s - 1, s2 - 1])
    spec.links = links
    cross_rate = links[cross_link].rate_bit
    assert cross_rate is not None   # both links were shaped above
    spec.cross = CrossSpec(link=cross_link, rate_bit=int(cross_rate * CROSS_SHARE),
                           size=CROSS_SIZE, max_s=CROSS_MAX_SECONDS)
    kinds = spec.kinds()
    if not all(kinds[k] for k in KINDS):
        return None
    return spec


@dataclass
class BuiltTree:
    """A random tree that a Lab has built: `nodes` the host and routers by
    node number (0 the host), `dests` each leaf's namespace."""
    spec: TreeSpec
    tag: str
    host: str
    nodes: list[str]
    dests: list[str]
    cross_log: list[str] = field(default_factory=list)

    @property
    def routers(self) -> list[str]:
        return self.nodes[1:]

    def link_sender(self, j: int) -> str:
        """The namespace that sends over link j towards the leaves (the
        cross traffic's sender): the upper node of router j + 1's uplink."""
        return self.nodes[self.spec.parents[j]]

    def dest_addr_of(self, family: int = 4) -> str:
        return dest_addr(0, 1, family)
