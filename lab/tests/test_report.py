"""Tests of the report reader (report.py).

    /usr/bin/python3 -m pytest lab/tests/test_report.py
"""

import os
import unittest

from kvlab.report import ReportError, debug_replies, is_debug_line, parse_json_report, parse_report, split_debug


SAMPLE_O = """1700000000.250000 10.75.0.1 500 60 0
7 10.73.2.2 loop
2 10.74.2.2 10.73.2.2

00   0.105       10.73.0.2    212    212 .   0.000 uk
01   0.120       10.73.1.2    250      0 . 120.000 lb
02   1.234       10.73.2.2  24012  24012 1   9.995 ub
conf = 0.912

rtt = 0.321 ( 10.75.0.1 )

000 1700000000.550000
001 1700000000.550003

"""


class ReportReader(unittest.TestCase):
    def test_full_report(self):
        rep = parse_report(SAMPLE_O)
        self.assertEqual((rep.dst, rep.size, rep.load, rep.delay), ("10.75.0.1", 500, 60, 0))
        self.assertEqual(rep.loops, [(7, "10.73.2.2")])
        self.assertEqual(rep.changes, [(2, "10.74.2.2", "10.73.2.2")])
        self.assertEqual([h.router for h in rep.hops], ["10.73.0.2", "10.73.1.2", "10.73.2.2"])
        self.assertEqual((rep.hops[2].gap_us, rep.hops[2].rank, rep.hops[2].bound, rep.hops[2].kind),
                         (24012, "1", 9.995, "ub"))
        self.assertEqual(rep.conf, [0.912])
        self.assertEqual((rep.rtt_ms, rep.rtt_addr), (0.321, "10.75.0.1"))
        self.assertEqual(rep.send_times, [(0, 1700000000.55), (1, 1700000000.550003)])

    def test_plain_and_no_hop_reports(self):
        plain = "1.000000 10.75.0.1 500 60 0\n\n00   0.105       10.73.0.2    212\n\n"
        rep = parse_report(plain)
        self.assertEqual(len(rep.hops), 1)
        self.assertIsNone(rep.hops[0].rank)
        self.assertIsNone(rep.rtt_ms)
        rep = parse_report("1.000000 10.76.0.1 500 60 0\n# no hop reponses\n\n")
        self.assertTrue(rep.no_hops)
        self.assertEqual(rep.hops, [])

    def test_debug_lines_ahead_of_the_report(self):
        out = ("0\n59\nrec_i = 1\n3 0 1700000000.250100 10.73.3.2\n 0 rtt: 0.321, 10.75.0.1\n"
               "3 1 1700000000.274100 10.73.3.2\n" + SAMPLE_O)
        debug, text = split_debug(out)
        self.assertEqual(text, SAMPLE_O)
        self.assertEqual(len(parse_report(text).hops), 3)
        self.assertEqual(debug_replies(debug), [(3, 0, 1700000000.2501, "10.73.3.2"),
                                                (3, 1, 1700000000.2741, "10.73.3.2")])
        with self.assertRaises(ReportError):
            split_debug("0\n1\nrec_i = 1\n")

    def test_json_and_text_of_one_run_read_alike(self):
        # The golden cases of kovrin on the simulated path: case json-NAME is
        # case NAME with --json.
        golden = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "golden-kovrin")
        for name in ("detect", "route-change", "loop", "no-reply", "send-times"):
            with self.subTest(case=name):
                with open(os.path.join(golden, name, "stdout")) as f:
                    text = parse_report(f.read())
                with open(os.path.join(golden, f"json-{name}", "stdout")) as f:
                    doc = parse_json_report(f.read())
                # The rate estimate is the JSON document's alone.
                self.assertTrue(all(h.rate is None or h.rate > 0 for h in doc.hops))
                for h in doc.hops:
                    h.rate = None
                self.assertEqual(doc, text)
        with open(os.path.join(golden, "debug", "stdout")) as f:
            debug, _ = split_debug(f.read())
        self.assertTrue(debug and all(is_debug_line(line) for line in debug if line))
        self.assertFalse(is_debug_line("kovrin: 3 time-exceeded replies passed over: ..."))
        for text in ("", "[]", '{"schema": "kovrin-report", "schema_version": 2}',
                     '{"schema": "kovrin-report", "schema_version": 1}'):
            with self.subTest(text=text), self.assertRaises(ReportError):
                parse_json_report(text)

    def test_malformed_reports(self):
        for text in ("", "garbage\n", "1.000000 10.75.0.1 500 60 0\nnot an anomaly\n\n",
                     "1.000000 10.75.0.1 500 60 0\n\n00   0.105       10.73.0.2    212\nextra\n",
                     "1.000000 10.75.0.1 500 60 0\n# no hop reponses\n\n00 x\n"):
            with self.subTest(text=text), self.assertRaises(ReportError):
                parse_report(text)
