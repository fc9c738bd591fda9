"""Tests of kvlab run's command line (runner.py).

    /usr/bin/python3 -m pytest lab/tests/test_runner.py
"""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from kvlab import pathspec, runner, scenarios
from kvlab.guard import PYTHON, GuardError
from kvlab.pathspec import LabError, LinkSpec, PathSpec

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Runner(unittest.TestCase):
    # kvlab run's command line: where the destination goes, which arguments
    # the guard refuses, the -s the scenario's shaper passes, and the
    # signals passed on to the program.  Nothing here builds a namespace.

    def argv(self, program, name="bottleneck", family=4):
        return runner.program_argv(name, scenarios.CATALOGUE[name], program, family)

    def test_destination_goes_where_it_is_asked_for(self):
        cases = [
            (["kovrin", "-o"], 4, "bottleneck", ["kovrin", "-o", "10.75.0.1"]),
            (["kovrin", "-o"], 6, "bottleneck", ["kovrin", "-o", "fd00:75::1"]),
            (["kovrin", "{dst}", "-o"], 4, "bottleneck", ["kovrin", "10.75.0.1", "-o"]),
            (["tool", "--to={dst}", "{dst}:33434"], 4, "bottleneck", ["tool", "--to=10.75.0.1", "10.75.0.1:33434"]),
            (["tool", "{dst}", "{dst6}"], 4, "bottleneck", ["tool", "10.75.0.1", "fd00:75::1"]),
            (["tool", "{dst6}"], 4, "bottleneck", ["tool", "fd00:75::1"]),
            (["tool", "{dst}"], 6, "unreachable", ["tool", "fd00:76::1"]),
            (["kovrin"], 4, "unreachable", ["kovrin", "10.76.0.1"]),
            # A campaign reads its destinations from its file: no operand.
            (["kovrin", "--trains", "2", "--targets", "/dev/null"], 4, "bottleneck",
             ["kovrin", "--trains", "2", "--targets", "/dev/null"]),
            (["kovrin", "--trains=2", "--targ=-"], 4, "bottleneck", ["kovrin", "--trains=2", "--targ=-"]),
        ]
        for program, family, name, want in cases:
            with self.subTest(program=program, family=family):
                self.assertEqual(self.argv(program, name, family), want)

    def test_addresses_in_arguments_must_be_the_labs(self):
        refused = [
            (["-o", "8.8.8.8"], "8.8.8.8"), (["-i", "192.0.2.1"], "192.0.2.1"), (["-i203.0.113.99"], "203.0.113.99"),
            (["-oi2001:db8::1", "{dst}"], "2001:db8::1"), (["--to=127.0.0.1"], "127.0.0.1"),
            (["198.51.100.7:53"], "198.51.100.7"), (["[2001:db8::1]:80"], "2001:db8::1"),
            (["fe80::1%vdn"], "fe80::1%vdn"), (["::ffff:10.75.0.1"], "::ffff:10.75.0.1"),
            (["10.78.0.1/24"], "10.78.0.1"), (["-c", "ping -c1 9.9.9.9; true"], "9.9.9.9"), (["a,8.8.4.4"], "8.8.4.4"),
        ]
        for args, addr in refused:
            with self.subTest(args=args):
                with self.assertRaisesRegex(GuardError, f"refusing the address {re.escape(addr)}.*not an address "
                                                        "of the lab"):
                    self.argv(["kovrin", *args])
        # Numbers, names and the lab's own addresses pass, glued or not.
        for args in (["-s", "500", "-e", "30", "-l", "60", "-y", "1"], ["-s500", "-e30"], ["-i10.73.0.1", "{dst}"],
                     ["-oifd00:73::1", "{dst6}"], ["--to=10.73.4.2", "10.75"], ["1.2.3", "v1.2.3.4", "12:30"],
                     ["-x", "r1.lab.example", "fd00:75::1/128", "10.77.0.1:9"]):
            with self.subTest(args=args):
                self.argv(["kovrin", *args])

    def test_load_size_is_what_the_shaper_passes(self):
        # tbf drops a frame (IP length + 14) longer than its bucket: the
        # default 1100-byte bucket passes 1086-byte packets of either
        # family (test_lab_paths proves it on the path).
        self.assertEqual(runner.shaper_limit(scenarios.CATALOGUE["bottleneck"].path), (4, 1086))
        self.assertIsNone(runner.shaper_limit(scenarios.CATALOGUE["no-bottleneck"].path))
        self.assertEqual(runner.shaper_limit(PathSpec(routers=3, links={1: LinkSpec(rate_bit=10**7, burst=1600),
                                                                           2: LinkSpec(rate_bit=10**8)})), (2, 1086))
        self.assertEqual(runner.shaper_limit(PathSpec(routers=3, links={2: LinkSpec(rate_bit=10**7, burst=1600)})),
                         (2, 1586))
        for args, refused in ((["-s", "1086"], False), (["-s", "1087"], True), (["-s1600"], True),
                              (["-os", "1087"], True), (["--json", "-s", "1087", "-6"], True),
                              (["-s", "1087", "-s", "500"], False),      # the last -s is kovrin's
                              (["-i", "10.73.0.1", "-s", "1087"], True), (["-f", "-e", "8", "-s1200"], True),
                              (["--trains=2", "-s", "1087"], True), (["-o", "{dst}", "-s", "1087"], False),
                              (["-s", "big"], False)):                   # kovrin refuses that itself
            with self.subTest(args=args):
                if refused:
                    with self.assertRaisesRegex(LabError, r"^bottleneck: -s \d+ exceeds 1086 bytes, what the "
                                                          r"scenario's shaper passes: tbf on link 4 drops"):
                        self.argv(["kovrin", *args])
                else:
                    self.argv(["kovrin", *args])
        self.argv(["kovrin", "-s", "1500"], name="no-bottleneck")
        self.argv(["/usr/bin/ping", "-s", "1400"])      # another program's -s is its own

    def test_targets_file_addresses(self):
        with tempfile.NamedTemporaryFile("w", suffix=".targets") as f:
            f.write("# lab\n10.75.0.1\n  fd00:75::1  # twin\nr1.lab.example\n\n")
            f.flush()
            self.argv(["kovrin", "--trains", "2", "--targets", f.name])
            f.write("10.76.0.1\n192.0.2.1\n")
            f.flush()
            with self.assertRaisesRegex(GuardError, rf"refusing the address 192\.0\.2\.1 \({re.escape(f.name)} line 7\)"):
                self.argv(["kovrin", "--trains", "2", f"--targets={f.name}"])
        with self.assertRaisesRegex(LabError, "--targets /nonexistent/t: No such file"):
            self.argv(["kovrin", "--trains", "2", "--targets", "/nonexistent/t"])

    def test_targets_file_of_the_scenario(self):
        # {targets} is the path of the targets file that kvlab run writes:
        # every destination of the scenario in the run's family, which the
        # runner's own check of a targets file accepts; a campaign gets no
        # operand.  Without the file the placeholder is refused.
        program = ["kovrin", "--trains", "5", "--jobs", "8", "--targets", "{targets}"]
        for name, family, count in (("fanout", 4, 32), ("fanout-limited", 6, 32), ("bottleneck", 4, 1)):
            with self.subTest(name=name, family=family), tempfile.NamedTemporaryFile("w") as f:
                text = runner.targets_text(scenarios.CATALOGUE[name], family)
                f.write(text)
                f.flush()
                addrs = [line for line in text.splitlines() if not line.startswith("#")]
                self.assertEqual(len(addrs), count)
                self.assertTrue(all(pathspec.family_of(a) == family for a in addrs), addrs)
                self.assertEqual(runner.program_argv(name, scenarios.CATALOGUE[name], program, family, f.name),
                                 [*program[:-1], f.name])
                f.write("192.0.2.1\n")
                f.flush()
                with self.assertRaisesRegex(GuardError, r"refusing the address 192\.0\.2\.1"):
                    runner.program_argv(name, scenarios.CATALOGUE[name], program, family, f.name)
        self.assertEqual(scenarios.CATALOGUE["fanout"].path.destinations(6)[0], pathspec.DEST_ADDR6)
        with self.assertRaisesRegex(LabError, r"\{targets\} needs the targets file"):
            self.argv(program)
        # The fan-out's tbf buckets are the default's; --jobs, --wait and
        # --icmp-budget take a value, so an -s after them is still read.
        self.assertEqual(runner.shaper_limit(scenarios.CATALOGUE["fanout"].path)[1], 1086)
        for args in (["--jobs", "4", "-s", "1087"], ["--wait", "auto", "--icmp-budget", "off", "-s1087"]):
            with self.subTest(args=args), self.assertRaisesRegex(LabError, "exceeds 1086 bytes"):
                self.argv(["kovrin", *args], name="fanout")

    def test_signals_are_passed_to_the_program(self):
        # The program notes that it is ready, then waits for SIGINT; kvlab's
        # SIGINT (sent here to this process) reaches it and its status comes
        # back.  One that ignores the signal is killed after the grace time.
        script = ("import signal, sys, time\n"
                  "def stop(n, f):\n    print('stopped by', n, flush=True); sys.exit(4)\n"
                  "signal.signal(signal.SIGINT, {handler}); signal.signal(signal.SIGTERM, {handler})\n"
                  "open(sys.argv[1], 'w').close(); time.sleep(30)\n")
        for handler, sig, want_status, want_out in (("stop", signal.SIGINT, 4, "stopped by 2"),
                                                    ("stop", signal.SIGTERM, 4, "stopped by 15"),
                                                    ("signal.SIG_IGN", signal.SIGINT, 128 + 9, "")):
            with self.subTest(handler=handler, sig=sig), tempfile.TemporaryDirectory() as d:
                ready, out = os.path.join(d, "ready"), os.path.join(d, "out")

                def interrupt():
                    for _ in range(200):
                        if os.path.exists(ready):
                            break
                        time.sleep(0.02)
                    os.kill(os.getpid(), sig)

                before = signal.getsignal(sig)
                threading.Thread(target=interrupt, daemon=True).start()
                t0 = time.monotonic()
                with open(out, "w") as f:
                    status = runner.run_forwarding([PYTHON, "-c", script.format(handler=handler), ready],
                                                        grace=1.0, stdout=f)
                self.assertEqual(status, want_status)
                self.assertLess(time.monotonic() - t0, 10)
                with open(out) as f:
                    self.assertEqual(f.read().strip(), want_out)
                self.assertIs(signal.getsignal(sig), before)
        self.assertEqual(runner.run_forwarding(["sh", "-c", "exit 7"]), 7)

    def test_command_line_help_and_list(self):
        kvlab = os.path.join(REPO, "lab", "kvlab")
        top = subprocess.run([kvlab, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(top.returncode, 0)
        commands = ("list", "run", "shell", "steering", "speed", "packets", "try-all", "cleanup")
        for cmd in commands:
            with self.subTest(cmd=cmd):
                self.assertRegex(top.stdout, rf"\n    {re.escape(cmd)} +\w")
                proc = subprocess.run([kvlab, cmd, "--help"], capture_output=True, text=True, timeout=30)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertRegex(proc.stdout, rf"^usage: kvlab {re.escape(cmd)}.*\n\n\S")   # and what it does
        run_help = subprocess.run([kvlab, "run", "--help"], capture_output=True, text=True, timeout=30).stdout
        for text in ("{dst}", "{dst6}", "appended", "--targets", "10.75.0.1", "KVLAB_DST", "SIGTERM", "-s"):
            self.assertIn(text, run_help)
        rows = subprocess.run([kvlab, "list"], capture_output=True, text=True, timeout=30).stdout.splitlines()
        rows = [r for r in rows if not r.startswith("#")]
        self.assertEqual(len(rows), len(scenarios.CATALOGUE) + 1)
        about = rows[0].index("about")
        for row, (name, sc) in zip(rows[1:], scenarios.CATALOGUE.items()):
            self.assertTrue(row.startswith(name + " "), row)
            self.assertEqual(row[about:], sc.about, row)
            self.assertEqual(row[about - 2:about], "  ", row)


if __name__ == "__main__":
    unittest.main()
