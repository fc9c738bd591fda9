"""Tests of the description of a fan-out (fanout.py).

    /usr/bin/python3 -m pytest lab/tests/test_fanout_spec.py
"""

import unittest

from kvlab import fanout, pathspec, scenarios
from kvlab.fanout import BranchSpec, FanoutSpec
from kvlab.pathspec import IcmpLimits, LabError, LinkSpec


class FanoutDescription(unittest.TestCase):
    # The fan-out's address plan, its branches and each destination's
    # answer; building it needs root (test_fanout.py).

    def test_address_plan(self):
        spec = scenarios.CATALOGUE["fanout"].path
        # Trunk router k answers from 10.73.(k-1).2, branch b's router i from
        # 10.73.(10 (b + 1) + i - 1).2; the twins repeat the octets.
        self.assertEqual(spec.routers_of(2), ["10.73.0.2", "10.73.1.2", "10.73.2.2", "10.73.30.2", "10.73.31.2",
                                              "10.73.32.2", "10.73.33.2", "10.73.34.2"])
        self.assertEqual(spec.routers_of(6, 6), ["fd00:73::2", "fd00:73:1::2", "fd00:73:2::2", "fd00:73:70::2",
                                                 "fd00:73:71::2"])
        self.assertEqual([fanout.dest_addr(0, 1), fanout.dest_addr(0, 1, 6), fanout.dest_addr(7, 4, 6)],
                         [pathspec.DEST_ADDR, pathspec.DEST_ADDR6, "fd00:75:7::4"])
        self.assertEqual([fanout.dest_net(0), fanout.dest_net(0, 6), fanout.dest_net(5, 6)],
                         ["10.75.0.0/24", "fd00:75::/64", "fd00:75:5::/64"])
        for family in (4, 6):
            with self.subTest(family=family):
                dests = spec.destinations(family)
                self.assertEqual(len(dests), 32)
                self.assertEqual(len(set(dests)), 32)
                # Branches in turn, so that surveys side by side go down different ones.
                self.assertEqual([spec.branch_of(d) for d in dests[:10]], [0, 1, 2, 3, 4, 5, 6, 7, 0, 1])
                links = {a for b in range(8) for a in spec.routers_of(b, family)}
                for d in dests:
                    self.assertTrue(pathspec.is_lab_address(d), d)
                    self.assertNotIn(d, links)
                    self.assertEqual(pathspec.family_of(d), family)
        self.assertIsNone(spec.branch_of("10.75.8.1"))
        self.assertIsNone(spec.branch_of("10.75.0.5"))
        self.assertIsNone(spec.branch_of(pathspec.UNREACHABLE_ADDR))

    def test_each_destination_has_its_branch_answer(self):
        # The first router after the branch's shaped link, behind the
        # trunk's 3 routers: (branch, routers on the path, hop, Mbit/s).
        want = [(0, 6, 3, 10), (1, 7, 4, 20), (2, 8, 5, 5), (3, 6, 4, 40), (4, 7, 6, 15), (5, 8, 6, 30),
                (6, 5, 4, 25), (7, 9, 7, 35)]
        for name, limits in (("fanout", IcmpLimits.off()), ("fanout-limited", IcmpLimits.kernel())):
            sc = scenarios.CATALOGUE[name]
            self.assertEqual(len(sc.destinations), 32)
            for b, routers, hop, mbit in want:
                for a in (1, 4):
                    with self.subTest(name=name, branch=b, addr=a):
                        sub = scenarios.target_scenario(sc, fanout.dest_addr(b, a))
                        exp = sub.expect
                        self.assertEqual((len(exp.routers), exp.choke_hop, exp.rate_bit),
                                         (routers, hop, mbit * scenarios.MBIT))
                        self.assertEqual(exp.routers, sc.path.routers_of(b))
                        # The chain it sees: as many routers, the same link shaped, the variant's limits.
                        self.assertEqual(sub.path.routers, routers)
                        self.assertEqual([j for j, ls in sub.path.links.items() if ls.rate_bit], [hop])
                        self.assertEqual(sub.path.router(1).icmp, limits)
                        twin = scenarios.target_scenario(sc, fanout.dest_addr(b, a, 6))
                        self.assertEqual(twin.expect.routers, sc.path.routers_of(b, 6))
                        self.assertEqual(twin.expect.choke_hop, hop)
        self.assertIsNone(scenarios.target_scenario(scenarios.CATALOGUE["fanout"], "10.75.9.1"))
        self.assertIs(scenarios.target_scenario(scenarios.CATALOGUE["bottleneck"], pathspec.DEST_ADDR),
                      scenarios.CATALOGUE["bottleneck"])
        # A branch without a shaped link names only its routers.
        self.assertEqual(FanoutSpec(trunk=2, branches=[BranchSpec(routers=1)]).expect(0).choke_hop, None)

    def test_invalid_fanouts_are_refused(self):
        ok = BranchSpec(routers=2, links={1: LinkSpec(rate_bit=10**7)})
        bad = [
            FanoutSpec(trunk=0, branches=[ok]),
            FanoutSpec(trunk=fanout.MAX_TRUNK + 1, branches=[ok]),
            FanoutSpec(trunk=2, branches=[]),
            FanoutSpec(trunk=2, branches=[ok] * (fanout.MAX_BRANCHES + 1)),
            FanoutSpec(trunk=2, branches=[ok], addrs=0),
            FanoutSpec(trunk=2, branches=[ok], addrs=255),
            FanoutSpec(trunk=2, branches=[BranchSpec(routers=fanout.MAX_BRANCH_ROUTERS + 1)]),
            FanoutSpec(trunk=2, branches=[BranchSpec(routers=2, links={3: LinkSpec(rate_bit=10**7)})]),
            FanoutSpec(trunk=2, branches=[BranchSpec(routers=2, links={1: LinkSpec(rate_bit=0)})]),
            FanoutSpec(trunk=2, branches=[BranchSpec(routers=2, links={1: LinkSpec(rate_bit=10**7, burst=500)})]),
            FanoutSpec(trunk=2, branches=[BranchSpec(routers=2, links={1: LinkSpec(loss=0.1)})]),
            FanoutSpec(trunk=2, branches=[BranchSpec(routers=2, links={1: LinkSpec(delay_ms=5)})]),
        ]
        for spec in bad:
            with self.subTest(spec=spec), self.assertRaises(LabError):
                spec.validate()
        # The largest plan stays inside 10.73.0-255 and the lab's nets.
        big = FanoutSpec(trunk=fanout.MAX_TRUNK, addrs=fanout.MAX_ADDRS,
                         branches=[BranchSpec(routers=fanout.MAX_BRANCH_ROUTERS)] * fanout.MAX_BRANCHES)
        big.validate()
        last = big.routers_of(fanout.MAX_BRANCHES - 1) + big.destinations()[-1:]
        self.assertTrue(all(pathspec.is_lab_address(a) and pathspec.is_lab_address(pathspec.twin6(a)) for a in last),
                        last)
