"""Tests of the description of a chain (pathspec.py).

    /usr/bin/python3 -m pytest lab/tests/test_pathspec.py
"""

import unittest

from kvlab import flowhash, pathspec, scenarios, shaping
from kvlab.expect import SILENT
from kvlab.pathspec import CrossSpec, LabError, LinkSpec, PathSpec, RouterSpec


class PathDescriptions(unittest.TestCase):
    def test_invalid_specs_are_refused(self):
        bad = [
            PathSpec(routers=0),
            PathSpec(routers=3, links={4: LinkSpec()}),
            PathSpec(routers=3, links={1: LinkSpec(rate_bit=0)}),
            PathSpec(routers=3, links={1: LinkSpec(loss=1.0)}),
            PathSpec(routers=3, links={1: LinkSpec(burst=500)}),
            PathSpec(routers=3, loop_at=1),
            PathSpec(routers=3, split={1: [43441]}),
            PathSpec(routers=3, links={1: LinkSpec(dup=1.0)}),
            PathSpec(routers=3, links={1: LinkSpec(jitter_ms=1, jitter_share=0.0)}),
            PathSpec(routers=3, alternate=1),
            PathSpec(routers=3, alternate=2, split={2: [1]}),
            PathSpec(routers=3, balance=1),
            PathSpec(routers=3, balance=2, alternate=3),
            PathSpec(routers=3, balance=2, balance_link=LinkSpec(loss=0.1)),
            PathSpec(routers=3, balance=2, balance_seed=2**32),
            PathSpec(routers=3, cross=CrossSpec(link=0, rate_bit=1_000_000)),        # the host is no cross sender
            PathSpec(routers=3, cross=CrossSpec(link=4, rate_bit=1_000_000)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=2_000_000_000)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=1_000_000, max_s=61)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=1_000_000, settle_s=2, max_s=1)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=1_000_000_000, size=64, max_s=60)),  # too many packets
        ]
        for spec in bad:
            with self.subTest(spec=spec), self.assertRaises(LabError):
                spec.validate()
        PathSpec(routers=3, links={3: LinkSpec(rate_bit=10)}, loop_at=3, split={2: [1]}).validate()
        PathSpec(routers=3, alternate=3, split={2: [1]}, cross=CrossSpec(link=3, rate_bit=10**6)).validate()

    def test_alternating_router_answers_from_the_inbound_link(self):
        spec = PathSpec(routers=4, alternate=3, router_opts={3: RouterSpec(silent=True)})
        self.assertTrue(spec.router(3).reply_from_inbound)
        self.assertTrue(spec.router(3).silent)
        self.assertFalse(spec.router(2).reply_from_inbound)
        self.assertEqual(PathSpec(routers=4, alternate=3, split={2: [5]}).parallel(), [2, 3])

    def test_firewall_rules(self):
        self.assertIn("hook output", shaping.silent_ruleset())
        self.assertIn("ip protocol icmp drop", shaping.silent_ruleset())
        alt = shaping.alternate_ruleset()
        self.assertIn("hook prerouting", alt)
        self.assertIn(f'iifname "vup" ip daddr {pathspec.DEST_NET} meta mark set numgen inc mod 2', alt)
        self.assertIn("meta mark set jhash ip saddr . ip daddr . ip protocol . th sport . th dport mod 2 seed 0x1f",
                      shaping.balance_ruleset(31))
        self.assertEqual(PathSpec(routers=4, balance=3).parallel(), [3])
        self.assertEqual(PathSpec(routers=4, balance=3).marked(), 3)

    def test_balanced_scenarios_split_what_their_comment_says(self):
        # The kovrin_balance check holds the kernel to these predictions on
        # every run; here they pin the seed's pattern.
        src, dst = pathspec.link_addr(0, 0), pathspec.DEST_ADDR
        load, branches = flowhash.train_branches(scenarios.BALANCE_SEED, src, dst, 8)
        self.assertEqual(load, 0)
        self.assertEqual([branches[t] for t in range(5, 9)], [(0, 1), (0, 1), (0, 0), (1, 1)])
        self.assertEqual(flowhash.train_branches(scenarios.BALANCE_SEED, src, dst, 8, stable=True)[1][5], (0, 0))
        self.assertEqual(flowhash.train_branches(scenarios.BALANCE_SEED, src, dst, 8, stable=True, icmp=True)[0], 1)
        # The hash itself: the kernel's jhash of nothing is its start value.
        self.assertEqual(flowhash.jhash(b"", 0), 0xDEADBEEF)
        # IPv6 (test_lab_balance_follows_flowhash holds the kernel to it):
        # the load block's flow takes the parallel link, and hop 4 is split
        # the same way round as over IPv4.
        src6, dst6 = pathspec.link_addr6(0, 0), pathspec.DEST_ADDR6
        load6, branches6 = flowhash.train_branches(scenarios.BALANCE_SEED, src6, dst6, 8)
        self.assertEqual(load6, 1)
        self.assertEqual([branches6[t] for t in range(5, 9)], [(0, 1), (1, 1), (1, 0), (0, 1)])
        self.assertEqual(len(flowhash.flow_key(src6, dst6, 17, bytes(4))), 16 + 16 + 4 + 4 + 4)
        with self.assertRaises(ValueError):
            flowhash.flow_key(src, dst6, 17, bytes(4))
        with self.assertRaises(ValueError):                  # the ICMPv6 checksum is not known
            flowhash.train_branches(scenarios.BALANCE_SEED, src6, dst6, 8, stable=True, icmp=True)

    def test_ipv6_plan_and_twins(self):
        # RFC 5952 text throughout; every IPv4 address of a scenario has a twin.
        self.assertEqual([pathspec.link_addr6(0, 1), pathspec.link_addr6(12, 0), pathspec.alt_addr6(4, 1)],
                         ["fd00:73::2", "fd00:73:12::1", "fd00:74:4::2"])
        for ipv4, ipv6 in (("10.73.0.2", "fd00:73::2"), ("10.74.4.2", "fd00:74:4::2"), ("10.75.0.1", "fd00:75::1"),
                           ("10.76.0.1", "fd00:76::1"), (SILENT, SILENT), ("r1.lab.example", "r1.lab.example")):
            self.assertEqual(pathspec.twin6(ipv4), ipv6)
        sc = scenarios.ipv6_twin(scenarios.CATALOGUE["alternate"])
        self.assertEqual(sc.expect.alternating, (2, ("fd00:73:2::2", "fd00:74:2::2")))
        self.assertEqual(scenarios.ipv6_twin(scenarios.CATALOGUE["loop"]).expect.loop, (3, "fd00:73:1::2"))
        self.assertEqual(scenarios.CATALOGUE["alternate"].expect.alternating[1], ("10.73.2.2", "10.74.2.2"))
        for sc in scenarios.CATALOGUE.values():
            twin = scenarios.ipv6_twin(sc)
            for addr in twin.expect.routers:
                self.assertTrue(addr == SILENT or pathspec.is_lab_address(addr) and ":" in addr, (sc.name, addr))
        # The IPv4 limits stay as they were; ICMPv6's are lifted or left to the kernel.
        self.assertEqual(pathspec.IcmpLimits.off().sysctls()["net.ipv6.icmp.ratelimit"], 0)
        self.assertNotIn("net.ipv6.icmp.ratelimit", pathspec.IcmpLimits.kernel().sysctls())
