"""Tests of the check of a report against a scenario (expect.py).

    /usr/bin/python3 -m pytest lab/tests/test_expect.py
"""

import unittest

from kvlab import scenarios
from kvlab.expect import SILENT, report_problems
from kvlab.report import Hop, Report
from kvlab.train import Train


def sample_report(name):
    """A report of one -o -t run that shows everything scenario `name` calls for."""
    sc = scenarios.CATALOGUE[name]
    exp = sc.expect
    rep = Report(start=1.0, dst="10.75.0.1", size=500, load=60, delay=0, no_hops=exp.no_hops)
    if exp.no_hops:
        return rep
    rep.hops = [Hop(i, 0.1, r, 0 if r == SILENT else 300, 0, ".", 0.0, "uk") for i, r in enumerate(exp.routers)]
    rep.conf = [0.9]
    rep.send_times = [(i, 1.0 + i * 4e-6) for i in range(Train.of_options(sc.kovrin_args).sent)]
    if exp.loop:
        rep.loops = [exp.loop]
    if exp.split:
        rep.changes = [exp.split]
    if exp.alternating:
        hop, (a, b) = exp.alternating
        rep.changes = [(hop, b, a)]
    return rep


def hop_router(i, router):
    def change(rep):
        rep.hops[i].router = router
    return change


class ReportAgainstScenario(unittest.TestCase):
    def test_complete_reports_pass(self):
        for name in ["bottleneck", "loop", "split", "unreachable", "silent", "alternate", "deep-34", "loss-5"]:
            with self.subTest(name=name):
                self.assertEqual(report_problems(scenarios.CATALOGUE[name], sample_report(name), ["-o", "-t"]), [])

    def test_what_is_missing_or_wrong(self):
        cases = [
            # scenario, change to a complete report, a word of the problem (None: no problem)
            ("bottleneck", hop_router(2, "10.73.9.2"), "hop 2"),
            ("bottleneck", lambda r: r.hops.pop(), "hop lines"),
            ("bottleneck", lambda r: setattr(r.hops[3], "index", 4), "out of order"),
            ("bottleneck", lambda r: r.loops.append((3, "10.73.1.2")), "loop lines"),
            ("bottleneck", lambda r: r.changes.append((3, "10.74.2.2", "10.73.2.2")), "route change"),
            ("bottleneck", lambda r: setattr(r, "conf", None), "conf"),
            ("bottleneck", lambda r: r.send_times.pop(), "124 send times"),
            ("bottleneck", lambda r: r.send_times.reverse(), "numbered"),
            ("loop", lambda r: setattr(r, "loops", [(4, "10.73.1.2")]), "no loop line 3"),
            ("split", lambda r: setattr(r, "changes", []), "no line 2"),
            ("alternate", lambda r: setattr(r, "changes", [(2, "10.74.2.2", "10.73.9.2")]), "no line 2"),
            ("alternate", hop_router(2, "10.74.2.2"), None),
            ("silent", lambda r: setattr(r.hops[2], "gap_us", 12), "0.0.0.0"),
            ("unreachable", lambda r: r.hops.append(Hop(0, 0.1, "10.73.0.2", 0)) or setattr(r, "no_hops", False),
             "none were expected"),
            ("bottleneck", lambda r: setattr(r, "no_hops", True), "no hop answered"),
            # Loss on link 4: hops 4 on may lose both probes, and the last ones with them.
            ("loss-5", hop_router(6, SILENT), None),
            ("loss-5", lambda r: r.hops.pop(), None),
            ("loss-5", hop_router(3, SILENT), "hop 3"),
            ("loss-5", lambda r: r.hops.__delitem__(slice(3, None)), "3 hop lines"),
        ]
        for name, change, word in cases:
            with self.subTest(name=name, word=word):
                rep = sample_report(name)
                change(rep)
                problems = report_problems(scenarios.CATALOGUE[name], rep, ["-o", "-t"])
                if word is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(word in p for p in problems), problems)

    def test_options_decide_what_the_report_needs(self):
        sc = scenarios.CATALOGUE["bottleneck"]
        rep = sample_report("bottleneck")
        rep.conf, rep.send_times = None, rep.send_times[:120]
        self.assertEqual(report_problems(sc, rep), [])
        self.assertEqual(report_problems(sc, rep, ["-c", "-t"]), [])          # no echo probes with -c
        self.assertEqual(report_problems(sc, rep, ["-t"]), ["120 send times, expected 125"])
