"""Building a chain (pathspec.py): host, routers and destination in
namespaces of their own, joined by veth pairs made inside the namespaces
(the machine's own namespace never sees them, has no route to them and is
never joined to the lab), with parallel links, delay lines, shaping,
firewall rules and static neighbours.

The link pieces (`veth`, `neighbour_pair`, `shape`, OFFLOADS_OFF) serve
the fan-out and the tree as well (branching.py)."""

from __future__ import annotations

import json
import subprocess
import time

from kvlab.guard import ROUTER_CPU, SENDER_CPU
from kvlab.namespaces import Namespaces
from kvlab.pathspec import (DEST_ADDR, DEST_ADDR6, BuiltPath, IcmpLimits, LabError, LinkSpec, PathSpec, alt_addr,
                            alt_addr6, link_addr, link_addr6)
from kvlab.programs import build_tool, find_program, run
from kvlab.routes import chain_routes
from kvlab.shaping import (CHECKSUM_COUNTER, alternate_ruleset, balance_ruleset, checksum_ruleset, shape_commands,
                           silent_ruleset)

# Offloads switched off on every veth.  Without segmentation offloads (GSO,
# TSO) and receive coalescing (GRO) every packet stays the size it was sent
# with, so tbf and the routers see real packet sizes.  Transmit checksum
# offload is off too: otherwise a UDP datagram crosses the veths with only a
# partial checksum, and a delay line, which passes frames on as bytes, would
# deliver it with a wrong one.
OFFLOADS_OFF = "gso off tso off gro off tx off"


def veth(ns_a: str, dev_a: str, ns_b: str, dev_b: str) -> None:
    # Created inside ns_a with its peer put straight into ns_b: the pair
    # never exists in the machine's namespace.
    run(["ip", "-n", ns_a, "link", "add", dev_a, "type", "veth", "peer", "name", dev_b, "netns", ns_b])


def neighbour_pair(ns_a: str, dev_a: str, addr_a: str, ns_b: str, dev_b: str, addr_b: str) -> None:
    # Permanent neighbour entries on both ends of one link: no ARP exchange
    # delays the first probes of a run (through a delay line it would cost
    # two extra round trips) or mixes its frames into a train.
    def mac(ns: str, dev: str) -> str:
        return json.loads(run(["ip", "-n", ns, "-j", "link", "show", "dev", dev]).stdout)[0]["address"]

    run(["ip", "-n", ns_a, "neigh", "replace", addr_b, "lladdr", mac(ns_b, dev_b), "dev", dev_a, "nud", "permanent"])
    run(["ip", "-n", ns_b, "neigh", "replace", addr_a, "lladdr", mac(ns_a, dev_a), "dev", dev_b, "nud", "permanent"])


def shape(ns: str, dev: str, lspec: LinkSpec) -> None:
    for cmd in shape_commands(ns, dev, lspec):
        run(cmd)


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


class ChainBuilder(Namespaces):
    """The chains of a lab run (netlab.Lab.build_path builds them here)."""

    def build_chain(self, spec: PathSpec, tag: str = "p") -> BuiltPath:
        """Build the chain `spec` with namespaces named after `tag`."""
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
        ifaces = self._chain_links(path, nodes)
        self._chain_nodes(path, nodes, ifaces, ethtool)
        chain_routes(path, nodes, 4)
        chain_routes(path, nodes, 6)
        self._neighbours(path, nodes)
        for j in range(n + 1):
            shape(nodes[j], "vdn", spec.link(j))
        if spec.balance is not None:
            shape(nodes[spec.balance - 1], "vdn2", spec.balance_link)
        self._firewall(path, nodes)
        self._start_delay_lines(path)
        return path

    def _chain_links(self, path: BuiltPath, nodes: list[str]) -> dict[str, list[str]]:
        # The veths of every link (through a delay line's namespace where
        # the link is delayed), the parallel links and the destination's
        # addresses.  Returns each namespace's devices.
        spec, tag = path.spec, path.tag
        n = spec.routers
        ifaces: dict[str, list[str]] = {ns: [] for ns in nodes}

        def addresses(a: str, dev_a: str, b: str, dev_b: str, v4: tuple[str, str], v6: tuple[str, str]) -> None:
            # One link's two ends: their devices noted, the IPv4 addresses
            # given, then the IPv6 ones.
            ifaces[a].append(dev_a)
            ifaces[b].append(dev_b)
            ends = ((a, dev_a), (b, dev_b))
            for (ns, dev), addr in zip(ends, v4):
                run(["ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev])
            for (ns, dev), addr in zip(ends, v6):
                run(["ip", "-n", ns, "-6", "addr", "add", f"{addr}/64", "dev", dev, "nodad"])

        for j in range(n + 1):
            a, b = nodes[j], nodes[j + 1]
            lspec = spec.link(j)
            if lspec.delayed:
                mid = self.add_namespace(f"{tag}x{j}", ipv6=False)
                path.delay_ns[j] = mid
                veth(a, "vdn", mid, "da")
                veth(mid, "db", b, "vup")
                ifaces[mid] = ["da", "db"]
            else:
                veth(a, "vdn", b, "vup")
            addresses(a, "vdn", b, "vup", (link_addr(j, 0), link_addr(j, 1)), (link_addr6(j, 0), link_addr6(j, 1)))
        for k in spec.parallel():
            j = k - 1
            a, b = nodes[j], nodes[k]
            veth(a, "vdn2", b, "vup2")
            addresses(a, "vdn2", b, "vup2", (alt_addr(j, 0), alt_addr(j, 1)), (alt_addr6(j, 0), alt_addr6(j, 1)))
        run(["ip", "-n", path.dest, "addr", "add", f"{DEST_ADDR}/32", "dev", "lo"])
        run(["ip", "-n", path.dest, "-6", "addr", "add", f"{DEST_ADDR6}/128", "dev", "lo", "nodad"])
        return ifaces

    def _chain_nodes(self, path: BuiltPath, nodes: list[str], ifaces: dict[str, list[str]], ethtool: str) -> None:
        # Sysctls, offloads and steering, one shell per namespace.
        spec = path.spec
        n = spec.routers
        for idx, ns in enumerate(nodes):
            lines = ["sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0",
                     "sysctl -qw net.ipv4.conf.all.send_redirects=0 net.ipv4.conf.all.accept_redirects=0"]
            offloads = OFFLOADS_OFF
            lim: dict[str, int]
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

    def _start_delay_lines(self, path: BuiltPath) -> None:
        # One delay line (tools/delayline.c) in each delayed link's middle
        # namespace; a line that ends at once fails the build.
        for j, mid in path.delay_ns.items():
            lspec = path.spec.link(j)
            delayline = build_tool("delayline", self.tools_dir)
            self.start_helper(mid, [delayline, "da", "db", f"{lspec.delay_ms}", f"{lspec.jitter_ms}",
                                    f"{lspec.jitter_share}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if path.delay_ns:
            time.sleep(0.3)   # let the delay lines bind their sockets
            for proc in self.helpers:
                if proc.poll() is not None:
                    raise LabError(f"delay line ended: {proc.stderr.read().decode() if proc.stderr else ''}")

    def _neighbours(self, path: BuiltPath, nodes: list[str]) -> None:
        # Static neighbours on both ends of every link and parallel link, in
        # either family (neighbour_pair).
        pairs = [(nodes[j], "vdn", link_addr(j, 0), nodes[j + 1], "vup", link_addr(j, 1))
                 for j in range(path.spec.routers + 1)]
        pairs += [(nodes[k - 1], "vdn2", alt_addr(k - 1, 0), nodes[k], "vup2", alt_addr(k - 1, 1))
                  for k in path.spec.parallel()]
        pairs += [(nodes[j], "vdn", link_addr6(j, 0), nodes[j + 1], "vup", link_addr6(j, 1))
                  for j in range(path.spec.routers + 1)]
        pairs += [(nodes[k - 1], "vdn2", alt_addr6(k - 1, 0), nodes[k], "vup2", alt_addr6(k - 1, 1))
                  for k in path.spec.parallel()]
        for pair in pairs:
            neighbour_pair(*pair)

    def _firewall(self, path: BuiltPath, nodes: list[str]) -> None:
        spec = path.spec
        rules: dict[int, str] = {}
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
