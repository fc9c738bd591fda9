"""Tests of the description of a random tree (randtree.py).

    /usr/bin/python3 -m pytest lab/tests/test_randtree_spec.py
"""

import unittest

from kvlab import pathspec, randtree
from kvlab.pathspec import CrossSpec, LabError, LinkSpec
from kvlab.randtree import BuiltTree, TreeSpec, random_tree


def small_tree() -> TreeSpec:
    # host - r1 - r2 forks to r3 (which forks to r4 and leaf 1), r5 and
    # leaf 3; r4 holds leaf 0, r5 leaf 2.  Shaped: the own link (45), r3's
    # uplink shared by leaves 0 and 1 (20, with 10 of cross traffic), r4's
    # (5) and r5's (10 Mbit/s), each leaf's only.
    mbit = randtree.MBIT
    return TreeSpec(parents=[0, 1, 2, 3, 2], leaves=[4, 3, 5, 2], addrs=2,
                    links={0: LinkSpec(rate_bit=45 * mbit), 2: LinkSpec(rate_bit=20 * mbit),
                           3: LinkSpec(rate_bit=5 * mbit), 4: LinkSpec(rate_bit=10 * mbit)},
                    cross=CrossSpec(link=2, rate_bit=10 * mbit))


class RandomTreeDescription(unittest.TestCase):
    # The random tree's shape, address plan and answers, the generator's
    # determinism and kinds; building one needs root (test_randtree.py).

    def test_answers_of_a_hand_made_tree(self):
        spec = small_tree()
        spec.validate()
        mbit = randtree.MBIT
        # (leaf, its routers' addresses, hop of the answer, its rate): the
        # tightest link of the path, whether the own link, a shared or a
        # branch one, and the deeper of two.
        want = [(0, ["10.73.0.2", "10.73.1.2", "10.73.2.2", "10.73.3.2"], 3, 5),
                (1, ["10.73.0.2", "10.73.1.2", "10.73.2.2"], 2, 20),
                (2, ["10.73.0.2", "10.73.1.2", "10.73.4.2"], 2, 10),
                (3, ["10.73.0.2", "10.73.1.2"], 0, 45)]
        for leaf, routers, hop, rate in want:
            with self.subTest(leaf=leaf):
                exp = spec.expect(leaf)
                self.assertEqual((exp.routers, exp.choke_hop, exp.rate_bit), (routers, hop, rate * mbit))
                self.assertEqual(spec.expect(leaf, 6).routers, [pathspec.twin6(a) for a in routers])
                self.assertEqual(spec.chain(leaf).routers, len(routers))
        self.assertEqual(spec.kinds(), {"own": [3], "shared": [1], "branch": [0, 2], "two": [0], "cross": [0, 1]})
        self.assertEqual(spec.fork_depths(), {2, 3})
        # The cross traffic is on the chains that cross its link, at their hop.
        self.assertEqual((spec.chain(0).cross.link, spec.chain(1).cross.link, spec.chain(2).cross), (2, 2, None))
        # Leaves in turn, both families; each address's leaf.
        self.assertEqual(spec.destinations(), ["10.75.0.1", "10.75.1.1", "10.75.2.1", "10.75.3.1",
                                               "10.75.0.2", "10.75.1.2", "10.75.2.2", "10.75.3.2"])
        self.assertEqual(spec.destinations(6)[5], "fd00:75:1::2")
        self.assertEqual([spec.branch_of(a) for a in ("10.75.2.2", "fd00:75:3::1", "10.75.4.1", "10.75.0.3")],
                         [2, 3, None, None])
        # The cross sender is the upper node of its link: r2 sends over r3's uplink.
        built = BuiltTree(spec=spec, tag="t", host="h", nodes=["h", "r1", "r2", "r3", "r4", "r5"], dests=[])
        self.assertEqual(built.link_sender(2), "r2")
        self.assertEqual(built.link_sender(0), "h")

    def test_seeded_trees(self):
        # The same seed gives the same tree, another seed another; every
        # tree holds every kind of bottleneck, forks at two depths at least,
        # the own link looser than every other, 100 destinations in the
        # lab's nets, as many links as nodes.
        self.assertEqual(random_tree(7), random_tree(7))
        self.assertNotEqual(random_tree(7), random_tree(8))
        for seed in range(1, 31):
            for leaves, addrs in ((25, 4), (12, 1)):
                with self.subTest(seed=seed, leaves=leaves):
                    spec = random_tree(seed, leaves=leaves, addrs=addrs)
                    self.assertEqual(spec.seed, seed)
                    self.assertTrue(all(spec.kinds()[k] for k in randtree.KINDS), spec.kinds())
                    self.assertGreaterEqual(len(spec.fork_depths()), 2)
                    own = spec.links[0].rate_bit
                    self.assertTrue(all(ls.rate_bit < own for j, ls in spec.links.items() if j), spec.links)
                    dests = spec.destinations(6 if seed % 2 else 4)
                    self.assertEqual(len(set(dests)), leaves * addrs)
                    self.assertTrue(all(pathspec.is_lab_address(d) for d in dests))
                    self.assertEqual(len(spec.leaves), leaves)
        with self.assertRaises(LabError):
            random_tree(1, leaves=3)

    def test_invalid_trees_are_refused(self):
        ok = dict(parents=[0, 1, 1], leaves=[2, 3])
        mbit = randtree.MBIT
        bad = [
            TreeSpec(parents=[], leaves=[1]),
            TreeSpec(parents=[1, 1], leaves=[2]),                 # router 1 not on the host's link
            TreeSpec(parents=[0, 2], leaves=[2]),                 # a parent after its child
            TreeSpec(parents=[0, 1, 1], leaves=[2]),              # router 3 leads nowhere
            TreeSpec(parents=[0, 1], leaves=[3]),                 # a leaf off no router
            TreeSpec(parents=[0], leaves=[]),
            TreeSpec(**ok, addrs=0),
            TreeSpec(**ok, addrs=randtree.MAX_ADDRS + 1),
            TreeSpec(parents=list(range(randtree.MAX_DEPTH + 1)), leaves=[randtree.MAX_DEPTH + 1]),
            TreeSpec(parents=[0], leaves=[1] * randtree.MAX_LINKS),
            TreeSpec(**ok, links={3: LinkSpec(rate_bit=mbit)}),   # a leaf's link
            TreeSpec(**ok, links={1: LinkSpec(rate_bit=0)}),
            TreeSpec(**ok, links={1: LinkSpec(rate_bit=mbit, burst=500)}),
            TreeSpec(**ok, links={1: LinkSpec(rate_bit=mbit, loss=0.1)}),
            TreeSpec(**ok, cross=CrossSpec(link=1, rate_bit=mbit)),                                    # not shaped
            TreeSpec(**ok, links={1: LinkSpec(rate_bit=mbit)}, cross=CrossSpec(link=1, rate_bit=mbit)),  # too fast
        ]
        for spec in bad:
            with self.subTest(spec=spec), self.assertRaises(LabError):
                spec.validate()
        TreeSpec(**ok, links={1: LinkSpec(rate_bit=2 * mbit)}, cross=CrossSpec(link=1, rate_bit=mbit)).validate()
