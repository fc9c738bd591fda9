"""Tests of the scenario catalogue (scenarios.py).

    /usr/bin/python3 -m pytest lab/tests/test_scenarios.py
"""

import unittest

from kvlab import scenarios
from kvlab.expect import SILENT


class Catalogue(unittest.TestCase):
    def test_every_scenario_is_valid_and_named_once(self):
        for name, sc in scenarios.CATALOGUE.items():
            with self.subTest(name=name):
                self.assertEqual(sc.name, name)
                sc.path.validate()
                self.assertIn(sc.kind, scenarios.KINDS)
        self.assertEqual(len(set(scenarios.ACCURACY)), len(scenarios.ACCURACY))
        self.assertFalse(set(scenarios.ACCURACY) - set(scenarios.CATALOGUE))

    def test_expected_hop_and_rate(self):
        # The first router after the tightest shaped link (link j ends at
        # hop j; a tie goes to the earlier link), and its rate.
        want = {
            "bottleneck": (4, 10), "loop-bottleneck": (2, 10), "single-first-5": (1, 5),
            "single-mid-20": (4, 20), "single-last-100": (7, 100), "early-500": (1, 500),
            "two-later-tighter": (6, 10), "two-earlier-tighter": (2, 10), "silent": (5, 10), "deep-34": (20, 10),
            "loop": (None, None), "split": (None, None), "unreachable": (None, None), "alternate": (None, None),
        }
        for name, (hop, mbit) in want.items():
            with self.subTest(name=name):
                exp = scenarios.CATALOGUE[name].expect
                self.assertEqual((exp.choke_hop, exp.rate_bit), (hop, mbit and mbit * scenarios.MBIT))

    def test_accuracy_table_covers_the_cases(self):
        acc = [scenarios.CATALOGUE[n] for n in scenarios.ACCURACY]
        singles = {(s.expect.choke_hop, s.expect.rate_bit) for s in acc
                   if s.kind == "single" and not s.name.startswith("early")}
        self.assertEqual(singles, {(j, mbit * scenarios.MBIT) for _, j in scenarios.POSITIONS
                                   for mbit in scenarios.RATES_MBIT})
        kinds = {s.kind for s in acc}
        self.assertEqual(kinds, set(scenarios.KINDS) - {"fanout"})      # many destinations: bench/campaign
        faults = {n for n in scenarios.ACCURACY if scenarios.CATALOGUE[n].kind == "fault"}
        self.assertTrue({"limited-all", "silent", "loop", "alternate", "deep-34"} <= faults)
        for sc in acc:
            with self.subTest(name=sc.name):
                self.assertTrue(sc.expect.routers, "every table scenario names its routers")
                if sc.kind == "delay":
                    self.assertTrue(all(sc.path.link(j).delay_ms == 10 for j in range(sc.path.routers + 1)))
        deep = scenarios.CATALOGUE["deep-34"]
        self.assertEqual((deep.path.routers, len(deep.expect.routers)), (34, 30))
        silent = scenarios.CATALOGUE["silent"]
        self.assertEqual(silent.expect.silent_hop, 2)
        self.assertEqual(silent.expect.routers[2], SILENT)
        self.assertTrue(silent.path.router(3).silent)
