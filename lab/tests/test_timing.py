"""Tests of the reference ratios of the timing checks and the session's summary (timing.py, conftest.py).

    /usr/bin/python3 -m pytest lab/tests/test_timing.py
"""

import math
import os
import subprocess
import tempfile
import unittest

from kvlab import timing
from kvlab.guard import PYTHON


class TimingChecks(unittest.TestCase):
    def run_check(self, outcomes, tally=None):
        """timing.timed over attempts that end as `outcomes` say ("pass",
        "miss", "error"), each noting one figure: what it raised (None when
        it passed), the attempts made, and the tally."""
        tally = tally or timing.Tally()
        notes, made = [], []

        def attempt():
            made.append(1)
            outcome = outcomes[len(made) - 1]
            notes.append(f"figure of attempt {len(made)}")
            if outcome == "miss":
                raise timing.TimingMiss(f"gap {len(made)}")
            if outcome == "error":
                raise AssertionError("wrong route")
            return "done"
        try:
            self.assertEqual(timing.timed(attempt, tally, "check", notes, note=lambda text: None), "done")
            raised = None
        except AssertionError as e:
            raised = e
        return raised, len(made), tally

    def test_attempts_and_tally(self):
        # outcomes, attempts made, raised, (checks, retried, attempts, missed, failed)
        cases = [
            (["pass"], 1, None, (1, 0, 1, 0, 0)),
            (["miss", "pass"], 2, None, (1, 1, 2, 1, 0)),
            (["miss", "miss", "pass"], 3, None, (1, 1, 3, 2, 0)),
            (["miss", "miss", "miss", "pass"], 3, timing.TimingMiss, (1, 1, 3, 3, 1)),
            (["error", "pass"], 1, AssertionError, (1, 0, 1, 0, 1)),            # not measured again
            (["miss", "error", "pass"], 2, AssertionError, (1, 1, 2, 1, 1)),
        ]
        for outcomes, attempts, raised, counts in cases:
            with self.subTest(outcomes=outcomes):
                got, made, t = self.run_check(outcomes)
                self.assertEqual(made, attempts)
                self.assertIs(type(got), raised if raised else type(None))
                self.assertEqual((t.checks, t.retried, t.attempts, t.missed, t.failed), counts)

    def test_every_miss_is_kept_with_its_figures(self):
        _, _, tally = self.run_check(["miss", "miss", "pass"])
        self.assertEqual([(m.attempt, m.text, m.figures) for m in tally.misses],
                         [(1, "gap 1", ["figure of attempt 1"]), (2, "gap 2", ["figure of attempt 2"])])
        lines = tally.report()
        self.assertEqual(lines[0], "check: attempt 1 of 3 missed: gap 1")
        self.assertEqual(lines[1], "    figure of attempt 1")
        self.assertEqual(lines[-2], "lab timing: 1 checks, 1 retried, 2 attempts missed, 0 failed")

    def test_share_of_missed_attempts(self):
        # A run fails on its share of missed attempts even when every
        # check passed in the end.
        allowed = int(timing.MISS_SHARE * 100)
        for missed, fails in ((allowed, False), (allowed + 1, True)):
            with self.subTest(missed=missed):
                tally = timing.Tally(checks=100 - missed, retried=missed, attempts=100, missed=missed)
                problem = tally.share_problem()
                self.assertEqual(problem is not None, fails, problem)
                self.assertEqual(tally.report()[-1].endswith("the run fails"), fails)
        self.assertIsNone(timing.Tally().share_problem())

    def test_wrong_rank_is_measured_again_only_after_collapsed_first_gaps(self):
        normal = [363, 208, 535, 56, 26815, 26700, 26523]
        # gaps, bottleneck's hop, ranked, raised
        cases = [
            (normal, 4, [4], None),
            ([546, 0, 1, 0, 27064, 27046, 26987], 4, [0], timing.TimingMiss),      # hops 1-3 held back
            ([0, 0, 2, 4, 27064, 27046, 26987], 4, [4, 0], timing.TimingMiss),
            ([546, 0, -1, 0, 27064, 27046, 26987], 4, [3], timing.TimingMiss),
            (normal, 4, [0], AssertionError),                                      # a wrong reading
            (normal, 4, [], AssertionError),
            ([81, 0, 0, 11, 28997, 28911, 28825], 4, [5], timing.TimingMiss),     # CI: hop 3 at 11 us
            ([546, 0, 1, 56, 27064, 27046, 26987], 4, [0], AssertionError),        # hop 3 answered in time
            ([546, 0, 1, 25, 27064, 27046, 26987], 4, [0], AssertionError),
            ([0, 26000, 26000], 1, [0], AssertionError),                           # no hop to show a hiccup
        ]
        for gaps, choke, ranked, raised in cases:
            with self.subTest(gaps=gaps, ranked=ranked):
                if raised is None:
                    timing.check_rank(ranked, choke, gaps)
                    continue
                with self.assertRaises(raised) as caught:
                    timing.check_rank(ranked, choke, gaps, what="run 1")
                self.assertIs(type(caught.exception), raised)
                self.assertIn(f"run 1: rank 1 on hops {ranked}, expected on hop {choke}", str(caught.exception))

    def test_extra_survey_chokes_are_measured_again_only_in_the_send_spread(self):
        # CI once: every train ranked hop 4 first, and the survey added hop 2
        # (2 of 3 trains) from early gaps rising by 200-300 us.
        busy = [[255, 374, 566, 509, 27086, 27045, 27024], [356, 293, 320, 226, 27086, 27029, 26999],
                [245, 310, 377, 396, 27083, 27054, 27047]]
        cases = [  # chokes, trains' gaps, send spread
            ([4, 2], busy, True),
            ([2, 4, 1], busy, True),
            ([4], busy, False),                                              # nothing extra
            ([4, 5], busy, False),                                           # after the bottleneck
            ([2], busy, False),                                              # the bottleneck missing
            ([4, 2], busy[:2] + [[245, 310, 3000, 396, 27083, 27054, 27047]], False),  # a link's step at hop 2
            ([4, 2], busy[:2] + [[245, None, 377, 396, 27083]], False),      # a silent early hop
        ]
        for chokes, trains, spread in cases:
            with self.subTest(chokes=chokes, trains=trains[-1]):
                self.assertIs(timing.spread_chokes(chokes, 4, trains), spread)

    def test_session_prints_the_summary_and_fails_on_the_share(self):
        # The lab's conftest around checks that miss now and then: every
        # miss and the summary line end pytest's output and the summary
        # file, and the exit status follows the share of missed attempts.
        here = os.path.dirname(os.path.abspath(__file__))
        checks = '''
from kvlab.timing import TimingMiss

def attempts(*outcomes):
    outcomes = iter(outcomes)
    def attempt():
        if next(outcomes) == "miss":
            raise TimingMiss("gap 1.31 times the reference's")
    return attempt

def test_first(runs):
    runs.timed(attempts("miss", "pass"))

def test_others(runs):
    for _ in range(CLEAN):
        runs.timed(attempts("pass"))
'''
        # One attempt missed of 2, more than the share; of enough to stay within it.
        for clean, status in ((0, 1), (math.ceil(1 / timing.MISS_SHARE), 0)):
            with self.subTest(clean=clean), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "test_fake.py"), "w") as f:
                    f.write(checks.replace("CLEAN", str(clean)))
                open(os.path.join(d, "pytest.ini"), "w").close()
                summary = os.path.join(d, "timing.txt")
                env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.dirname(here) + "/src"]))
                proc = subprocess.run([PYTHON, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                                       "--rootdir", d, "--timing-summary", summary, d],
                                      capture_output=True, text=True, env=dict(env, PYTHONDONTWRITEBYTECODE="1"),
                                      timeout=60)
                line = f"lab timing: {clean + 1} checks, 1 retried, 1 attempts missed, 0 failed"
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertIn("2 passed", proc.stdout)
                self.assertIn("test_fake.py::test_first: attempt 1 of 3 missed: gap 1.31 times the reference's",
                              proc.stdout)
                self.assertIn("\n" + line + "\n", proc.stdout)
                with open(summary) as f:
                    self.assertIn(line + "\n", f.read())
