"""Tests of the train's layout and the gap model (train.py, gapmodel.py).

    /usr/bin/python3 -m pytest lab/tests/test_train.py
"""

import unittest

from kvlab import gapmodel, scenarios
from kvlab.train import Train, head_port, port_ttl_side, tail_port


class TrainAndGaps(unittest.TestCase):
    def test_layout_of_the_default_train(self):
        # 5 echo probes, heads of TTL 1..30, 60 load packets, tails of TTL 30..1.
        t = Train()
        self.assertEqual(t.sent, 125)
        self.assertEqual([t.echo_block(), t.head_block(), t.load_block(), t.tail_block()],
                         [slice(0, 5), slice(5, 35), slice(35, 95), slice(95, 125)])
        self.assertEqual((t.head_position(1), t.head_position(30), t.tail_position(30), t.tail_position(1)),
                         (5, 34, 95, 124))
        self.assertEqual((head_port(3), tail_port(3), t.echo_index(0)), (43440, 43441, 123))
        self.assertEqual(port_ttl_side(43441), (3, 1))
        icmp = Train.of_options(["-c", "-e", "8", "-l", "10"])
        self.assertEqual((icmp.echo, icmp.end, icmp.load, icmp.sent), (0, 8, 10, 26))
        self.assertEqual(icmp.load_block(), slice(8, 18))
        self.assertEqual(Train.of_options(["-p"], load=40, size=200), Train(load=40, size=200, echo=0))

    def test_ipv6_train(self):
        # 80-byte measurement packets over IPv6; load packets are -s bytes in
        # both families, so the load block alone costs the same.
        t4, t6 = Train.of_options(["-e", "8"]), Train.of_options(["-e", "8"], family=6)
        self.assertEqual((t4.measure, t6.measure), (60, 80))
        self.assertEqual(gapmodel.BLOCK.gap_us(10e6, 1, t6), gapmodel.BLOCK.gap_us(10e6, 1, t4))
        # Hop 1: 14 deeper packets and the tail, 20 bytes more each, less
        # 6 x 20 more of the bucket taken by the echo probes and the head.
        extra = (2 * 7 + 1) * 20 * 8 / 10e6 * 1e6 + 6 * 20 * 8 / 10e6 * 1e6
        self.assertAlmostEqual(gapmodel.TBF.gap_us(10e6, 1, t6) - gapmodel.TBF.gap_us(10e6, 1, t4), extra)

    def test_gap_model_variants(self):
        # 10 Mbit/s, the default train; the figures the integration notes and
        # the accuracy table show: the block alone 60 x 514 x 8 / R; hop 4
        # behind the lab's tbf (deeper heads and tails and the tail itself,
        # less the 1100-byte bucket after 6 or 1 frames of 74 bytes); the
        # ideal gap (deeper heads and tails, no tail, no bucket).
        rate = 10 * scenarios.MBIT
        cases = [(gapmodel.BLOCK, Train(), 24672.0), (gapmodel.TBF, Train(), 27166.4),
                 (gapmodel.TBF, Train(echo=0), 26870.4), (gapmodel.IDEAL, Train(), 27632.0)]
        for model, t, want in cases:
            with self.subTest(model=model, echo=t.echo):
                self.assertAlmostEqual(model.gap_us(rate, 5, t), want, places=3)
        log = [i * 4e-6 for i in range(125)]          # one packet every 4 us
        gaps = gapmodel.ideal_gaps(6, {3: rate, 5: 5 * rate}, Train(), log)
        # TTL 1..3 before the link: 2 x 29 + 60 packets between head and tail, 119 intervals.
        self.assertAlmostEqual(gaps[0], 119 * 4.0, places=6)
        self.assertAlmostEqual(gaps[2], 115 * 4.0, places=6)
        self.assertAlmostEqual(gaps[3], (2 * 26 * 74 + 60 * 514) * 0.8, places=6)
        self.assertAlmostEqual(gaps[5], (2 * 24 * 74 + 60 * 514) * 0.8, places=6)   # the 50 Mbit/s link is looser
