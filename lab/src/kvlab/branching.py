"""Building a fan-out (fanout.py) and a random tree (randtree.py): the
host, the routers and the destinations joined as a chain's nodes are
(chain.py: veths made inside the namespaces, quiet IPv6, static
neighbours, offloads off, tbf on the shaped links), with the CPU steering
of fanout_rx_cpu and the routes of routes.py."""

from __future__ import annotations

from typing import TypeAlias

from kvlab.chain import OFFLOADS_OFF, neighbour_pair, shape, veth
from kvlab.fanout import BuiltFanout, FanoutSpec, branch_link
from kvlab.fanout import dest_addr as fanout_dest_addr
from kvlab.guard import ROUTER_CPU, SENDER_CPU
from kvlab.namespaces import Namespaces
from kvlab.pathspec import IcmpLimits, LinkSpec, link_addr, link_addr6
from kvlab.programs import find_program, run
from kvlab.randtree import BuiltTree, TreeSpec
from kvlab.routes import fanout_routes, tree_routes

# One link of a fan-out or a tree: its upper node, that node's device, its
# lower node, that node's device, the link's third octet, its LinkSpec.
Link: TypeAlias = tuple[str, str, str, str, int, LinkSpec]


def fanout_rx_cpu(after_shaping: bool, dev: str) -> int:
    """rx_cpu for a node of a fan-out: a node past its branch's first shaped
    link, and the answers' direction (vdn, and the fork's vdn<b>), on
    SENDER_CPU; the rest on ROUTER_CPU."""
    return SENDER_CPU if after_shaping or dev.startswith("vdn") else ROUTER_CPU




class BranchBuilder(Namespaces):
    """The fan-outs and random trees of a lab run (netlab.Lab.build_path builds them here)."""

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

        fanout_routes(path)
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
        for ns, lines in tree_routes(path).items():
            self.ns_shell(ns, "\n".join(lines))
        self._finish_links(links)
        return path

    def _join_links(self, links: list[Link]) -> dict[str, list[str]]:
        # The veths of a tree's links (upper node, its device, lower node, its
        # device, the link's third octet, ...) and their addresses: the upper
        # end .1, the lower .2 of 10.73.j.0/24 and its twin.  Returns each
        # namespace's devices.
        ifaces: dict[str, list[str]] = {}
        for a, dev_a, b_ns, dev_b, j, *_ in links:
            veth(a, dev_a, b_ns, dev_b)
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

    def _finish_links(self, links: list[Link]) -> None:
        # Static neighbours on both ends of every link of a tree, then tbf
        # on the upper end of its shaped ones.
        for a, dev_a, b_ns, dev_b, j, _ in links:
            for fam_addr in (link_addr, link_addr6):
                neighbour_pair(a, dev_a, fam_addr(j, 0), b_ns, dev_b, fam_addr(j, 1))
        for a, dev_a, _, _, _, lspec in links:
            shape(a, dev_a, lspec)

