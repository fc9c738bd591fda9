"""The routes of a lab's paths, for either family: a chain's
(`chain_routes`, with its policy rules and the cross traffic's sink), a
fan-out's (`fanout_routes`) and a random tree's (`tree_routes`).  IPv6
takes the same routes over the twin addresses, plus in each router a route
back to the host that names the router's own address towards the host as
its source (the kernel would answer from the inbound link otherwise)."""

from __future__ import annotations

from kvlab.fanout import BuiltFanout, branch_link
from kvlab.fanout import dest_net as fanout_dest_net
from kvlab.pathspec import (ALT_NET, CROSS_NET, DEST_NET, DEST_NET6, LINK_NET, LINK_NET6, BuiltPath, alt_addr, alt_addr6,
                            link_addr, link_addr6, link_net6)
from kvlab.programs import run
from kvlab.randtree import BuiltTree

# Firewall mark that sends a packet over the parallel link of an alternating
# route, and the routing table that holds that route (table base + router).
ALT_MARK = 1
ALT_TABLE_BASE = 100


def link_net(j: int, family: int, alt: bool = False) -> str:
    """The net of link j (of the parallel link with alt) in `family`."""
    if family == 6:
        return link_net6(j, alt)
    return f"{ALT_NET if alt else LINK_NET}.{j}.0/24"


def chain_routes(path: BuiltPath, nodes: list[str], family: int) -> None:
    """The routes and policy rules of a chain's `nodes` (host, routers,
    destination) in `family`: the host and the destination send everything
    to their one neighbour; router k sends the links behind it back and the
    links ahead, and the destination's net, ahead (back at the router a loop
    turns at); a router before a split sends the split's ports, and one
    before an alternating or balancing router the marked packets, over the
    parallel link by a table of its own.  IPv4 also routes the cross
    traffic's sink over its link (cross traffic stays IPv4)."""
    spec = path.spec
    n = spec.routers
    six = ["-6"] if family == 6 else []
    addr, alt = (link_addr6, alt_addr6) if family == 6 else (link_addr, alt_addr)
    dest_net = DEST_NET6 if family == 6 else DEST_NET

    def add(ns: str, *r: str) -> None:
        run(["ip", "-n", ns, *six, "route", "add", *r])

    def rule(ns: str, *r: str) -> None:
        run(["ip", "-n", ns, *six, "rule", "add", *r])

    # Host: everything goes to router 1 (there is no other way out).
    add(nodes[0], "default", "via", addr(0, 1))
    for k in range(1, n + 1):
        ns = nodes[k]
        back = addr(k - 1, 0)                # previous node
        ahead = addr(k, 1)                   # next node
        for j in range(0, k - 1):            # links behind
            add(ns, link_net(j, family), "via", back)
            if j + 1 in spec.parallel():
                add(ns, link_net(j, family, alt=True), "via", back)
        for j in range(k + 1, n + 1):        # links ahead
            add(ns, link_net(j, family), "via", ahead)
        for kk in spec.parallel():
            if kk - 1 > k:
                add(ns, link_net(kk - 1, family, alt=True), "via", ahead)
        add(ns, dest_net, "via", back if spec.loop_at == k else ahead)
        if k + 1 in spec.split:
            table = str(100 + k)
            add(ns, dest_net, "via", alt(k, 1), "table", table)
            for port in spec.split[k + 1]:
                rule(ns, "ipproto", "udp", "dport", str(port), "lookup", table, "priority", "100")
        if spec.marked() == k + 1:
            table = str(ALT_TABLE_BASE + k)
            add(ns, dest_net, "via", alt(k, 1), "table", table)
            rule(ns, "fwmark", str(ALT_MARK), "lookup", table, "priority", "100")
        if family == 6 and not spec.router(k).reply_from_inbound:
            # An ICMPv6 error leaves from an address of the interface
            # the offending packet came in on, unless the route back to
            # its source names a source address: this route makes the
            # router answer the host from its address towards the host
            # (vup), as an IPv4 router answers, also to a packet that
            # came back through a loop or by a parallel link.  A router
            # that answers from the inbound link has no such route.
            via = ["dev", "vup"] if k == 1 else ["via", back]
            add(ns, f"{link_addr6(0, 0)}/128", *via, "src", link_addr6(k - 1, 1))
    add(nodes[n + 1], "default", "via", addr(n, 0))
    c = spec.cross
    if family == 4 and c is not None:
        # The sender's node routes the sink over the shaped link; the far
        # end drops it without a word (a blackhole sends no ICMP).
        add(nodes[c.link], CROSS_NET, "via", link_addr(c.link, 1))
        run(["ip", "-n", nodes[c.link + 1], "route", "add", "blackhole", CROSS_NET])


def fanout_routes(path: BuiltFanout) -> None:
    # Each router sends the links and destinations below it down the
    # tree and everything else of the plan back up: the trunk routers
    # before the fork the whole link net and the destinations' net
    # ahead (the links behind as /24s back), the fork each branch's
    # links and destination net into that branch, a branch router the
    # link net back (the links ahead as /24s, and its destination net,
    # ahead).  Nobody routes 10.76.0.0/16, as on a chain.  IPv6 the same
    # over the twins, plus the route back to the host with the router's
    # own address towards the host as its source (see chain_routes).
    spec = path.spec
    t = spec.trunk
    host6 = f"{link_addr6(0, 0)}/128"
    for fam in (4, 6):
        addr = link_addr6 if fam == 6 else link_addr
        all_links, all_dests = (f"{LINK_NET6}::/32", DEST_NET6) if fam == 6 else (f"{LINK_NET}.0.0/16", DEST_NET)

        def add(ns: str, *r: str) -> None:
            run(["ip", "-n", ns, *(["-6"] if fam == 6 else []), "route", "add", *r])

        add(path.host, "default", "via", addr(0, 1))
        for k in range(1, t + 1):
            ns, back = path.trunk[k - 1], addr(k - 1, 0)
            for j in range(0, k - 1):
                add(ns, link_net(j, fam), "via", back)
            if k < t:
                add(ns, all_links, "via", addr(k, 1))
                add(ns, all_dests, "via", addr(k, 1))
            else:
                for b, br in enumerate(spec.branches):
                    first = addr(branch_link(b, 0), 1)
                    for i in range(1, br.routers + 1):
                        add(ns, link_net(branch_link(b, i), fam), "via", first)
                    add(ns, fanout_dest_net(b, fam), "via", first)
            if fam == 6:
                add(ns, host6, *(["dev", "vup"] if k == 1 else ["via", back]), "src", addr(k - 1, 1))
        for b, br in enumerate(spec.branches):
            for i in range(1, br.routers + 1):
                ns = path.branches[b][i - 1]
                back, ahead = addr(branch_link(b, i - 1), 0), addr(branch_link(b, i), 1)
                add(ns, all_links, "via", back)
                for ii in range(i + 1, br.routers + 1):
                    add(ns, link_net(branch_link(b, ii), fam), "via", ahead)
                add(ns, fanout_dest_net(b, fam), "via", ahead)
                if fam == 6:
                    add(ns, host6, "via", back, "src", addr(branch_link(b, i - 1), 1))
            add(path.dests[b], "default", "via", addr(branch_link(b, br.routers), 0))



def tree_routes(path: BuiltTree) -> dict[str, list[str]]:
    # Each node sends the links and leaves below it to the child on
    # their way (the child's own link is connected) and the whole link
    # net back to its parent; the host and the leaves send everything
    # to their one neighbour.  The cross traffic's sender routes the
    # sink over its link, the link's far end drops it (as on a chain).
    # IPv6 the same over the twins, with each router's route back to the
    # host naming its own address towards the host as the source.  Returns
    # the lines of one shell per namespace.
    spec = path.spec
    nodes = path.nodes + path.dests
    parents = [0, *spec.node_parents()]
    r = spec.routers
    script: dict[str, list[str]] = {ns: [] for ns in nodes}
    for fam in (4, 6):
        ip = "ip -6 route add" if fam == 6 else "ip route add"
        addr = link_addr6 if fam == 6 else link_addr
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
                    script[nodes[above]].append(f"{ip} {link_net(m - 1, fam)} via {addr(child - 1, 1)}")
                if m > r:
                    leaf_net = fanout_dest_net(m - r - 1, fam)
                    script[nodes[above]].append(f"{ip} {leaf_net} via {addr(child - 1, 1)}")
    c = spec.cross
    if c is not None:
        script[nodes[parents[c.link + 1]]].append(f"ip route add {CROSS_NET} via {link_addr(c.link, 1)}")
        script[nodes[c.link + 1]].append(f"ip route add blackhole {CROSS_NET}")
    return script

