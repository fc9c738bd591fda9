"""Tests of the benchmark's reading of surveys and its goals (bench/accuracy.py).

    /usr/bin/python3 -m pytest lab/tests/test_bench.py
"""

import os
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def bench_accuracy():
    """bench/accuracy.py as a module (it imports bench/ideal.py beside it)."""
    import importlib
    import sys
    bench = os.path.join(REPO, "bench")
    if bench not in sys.path:
        sys.path.insert(0, bench)
    return importlib.import_module("accuracy")


def survey_doc(bottleneck=None, edge=None, own=False, agree=False):
    """A survey's JSON document with the fields bench/accuracy reads."""
    hops = [{"hop": h, "detection_rate": 1.0 if h == bottleneck else 0.0, "median_conf": 0.9} for h in range(8)]
    return {"survey": {
        "trains": 5, "worked": 5, "hops": hops,
        "chokes": [] if bottleneck is None else [{"hop": bottleneck}],
        "bottleneck": None if bottleneck is None else {"hop": bottleneck, "ttl": bottleneck + 1},
        "edge": None if edge is None else {"analysis": "kovrin-edge", "hop": edge, "ttl": edge + 1, "own_link": own},
        "analyses_agree": agree}}


class BenchSurveys(unittest.TestCase):
    # bench/accuracy --survey: each survey's two answers held to the
    # scenario's shaped hop, and their shares over several surveys.
    def test_answers_against_the_shaped_hop(self):
        acc = bench_accuracy()
        rates = {4: 10e6}
        # (choke hop, survey document, bottleneck right, edge right)
        cases = [
            (4, survey_doc(4, 4, agree=True), True, True),
            (0, survey_doc(None, 0, own=True), False, True),
            (0, survey_doc(None, 0, own=False), False, False),    # hop 0, but not as the host's own link
            (1, survey_doc(4, 1), False, True),
            (None, survey_doc(None, None, agree=True), True, True),   # nothing to name, nothing named
            (None, survey_doc(3, None), False, True),
            (None, survey_doc(None, 2), True, False),
        ]
        for choke, doc, bottleneck, edge in cases:
            with self.subTest(choke=choke, survey=doc["survey"]["bottleneck"], edge=doc["survey"]["edge"]):
                v = acc.score_survey(doc, choke, rates)
                self.assertEqual((acc.bottleneck_right(v, choke), acc.edge_right(v, choke)), (bottleneck, edge))
        hung = acc.SurveyScore("hung")
        self.assertFalse(acc.bottleneck_right(hung, None) or acc.edge_right(hung, None))

    def test_columns_and_shares(self):
        acc = bench_accuracy()
        row = acc.Row("own-link-10", "edge", 1, 0.3, [], choke=0)
        # Without a survey the row is exactly the table's.
        self.assertEqual(acc.row_cells(row, 0), acc.cells(row))
        one = acc.score_survey(survey_doc(None, 0, own=True), 1, {0: 10e6})
        row.surveys = [one]
        cells = acc.row_cells(row, 5)
        self.assertEqual(cells[:-3], acc.cells(row)[:-3] + cells[-11:-3])
        self.assertEqual(cells[-11:-3], ["none", "0%", "none", "none", "0/1", "0 own", "1/1", "0/1"])
        row.surveys = [one, one, acc.score_survey(survey_doc(2, 2, agree=True), 1, {0: 10e6}), acc.SurveyScore("hung")]
        self.assertEqual(acc.survey_cells(row)[3:],
                         ["none x2, 2 x1, hung x1", "0/4", "0 own x2, 2 x1, hung x1", "2/4", "1/4"])
        self.assertIn("edge analysis right in 2 of 4 surveys (target 90%)", acc.target_misses(row))


class BenchGapGoal(unittest.TestCase):
    # The gap goal is held against the router's own gap of the same trains;
    # the model's ideal gap decides only where no router was watched, and
    # single-first-100 is held at 90 % rank 1.
    def test_gap_and_rank_targets(self):
        acc = bench_accuracy()
        # (scenario, rank 1, kovrin's gap, router's gap, ideal gap, misses)
        cases = [
            ("single-mid-100", 1.0, 2606, 2701, 2763, []),                      # -3.5 % of its router, -5.7 % of the model
            ("two-later-tighter (IPv6)", 1.0, 31458, 31625, 28131, []),          # the link itself 12 % slow
            ("single-last-100 (IPv6)", 1.0, 2560, 2728, 2798, ["median gap"]),  # -6.2 % of its router
            ("single-mid-10", 1.0, 25000, None, 27632, ["median gap"]),        # no router: the model decides
            ("single-mid-10", 1.0, 27000, None, 27632, []),
            ("single-first-100", 0.9, 2700, 2730, 2799, []),
            ("single-first-100 (IPv6)", 0.8, 2700, 2730, 2799, ["rank 1"]),
            ("single-mid-5", 0.9, 54206, 54317, 55264, ["rank 1"]),             # the other single rows: 95 %
        ]
        for name, rank1, gap, router, ideal, misses in cases:
            with self.subTest(name=name, gap=gap, router=router):
                row = acc.Row(name, "single", 4, 1.0, [], counted=True, rank1=rank1, gap=gap,
                              router_gap=router, ideal_gap=ideal)
                got = acc.target_misses(row)
                self.assertEqual(len(got), len(misses), got)
                for miss, want in zip(got, misses):
                    self.assertTrue(miss.startswith(want), (miss, want))
