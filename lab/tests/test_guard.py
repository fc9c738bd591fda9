"""Tests of the sender guard (guard.py, nsguard.py): the namespaces and destinations it admits, the commands
it builds, and a Lab's namespaces going away with it.  The tests that build namespaces need
root and are skipped without it.

    /usr/bin/python3 -m pytest lab/tests/test_guard.py
"""

import os
import pwd
import subprocess
import tempfile
import unittest

from kvlab import guard, netlab, nsguard, pathspec
from kvlab.guard import PYTHON, GuardError, ns_identity
from kvlab.netlab import Lab
from kvlab.pathspec import LinkSpec, PathSpec

IS_ROOT = os.geteuid() == 0
ROOT_NS = ns_identity("/proc/self/ns/net")


class NsGuardCheck(unittest.TestCase):
    def test_cases(self):
        lab_ns, other, root = (4, 100), (4, 200), (4, 300)
        cases = [
            # expect, forbid, here, allowed
            (lab_ns, {root}, lab_ns, True),
            (lab_ns, {root}, other, False),      # another namespace than the one meant
            (lab_ns, {root}, root, False),       # the machine's namespace
            (root, {root}, root, False),         # even when asked for it
        ]
        for expect, forbid, here, allowed in cases:
            with self.subTest(expect=expect, here=here):
                self.assertEqual(nsguard.check(expect, forbid, here) is None, allowed)

    def test_refuses_in_this_namespace_without_starting_the_program(self):
        # Run from the machine's own namespace, with a made-up lab identity:
        # the program (which would create a file) must never start.
        with tempfile.TemporaryDirectory() as d:
            marker = os.path.join(d, "started")
            fake = f"{ROOT_NS[0]}:{ROOT_NS[1] + 1}"
            for forbid in (f"{ROOT_NS[0]}:{ROOT_NS[1]}", ""):
                proc = subprocess.run([PYTHON, nsguard.__file__, "--expect", fake, "--forbid", forbid,
                                       "--", "touch", marker], capture_output=True, text=True)
                self.assertEqual(proc.returncode, nsguard.REFUSED, proc.stderr)
                self.assertIn("refusing", proc.stderr)
                self.assertFalse(os.path.exists(marker))

    def test_bad_usage_is_refused(self):
        for args in ([], ["--", "true"], ["--expect", "1:2", "--"], ["--expect", "x", "--", "true"]):
            with self.subTest(args=args):
                proc = subprocess.run([PYTHON, nsguard.__file__] + args, capture_output=True, text=True)
                self.assertEqual(proc.returncode, nsguard.REFUSED)


class GuardDestinations(unittest.TestCase):
    # The guard admits destinations of the lab's plan only, in either family.
    CASES = [
        ("10.75.0.1", True), ("10.73.4.2", True), ("10.76.0.1", True), ("10.77.0.1", True),
        ("fd00:75::1", True), ("fd00:73:4::2", True), ("FD00:74:3::2", True), ("fd00:76::1", True),
        ("fd00:75:0:0:0:0:0:1", True),
        ("10.78.0.1", False), ("192.0.2.1", False), ("127.0.0.1", False), ("8.8.8.8", False),
        ("fd00:77::1", False),            # cross traffic's net stays IPv4
        ("fd00::1", False), ("fd01:73::2", False), ("fc00:73::2", False), ("2001:db8::1", False),
        ("::1", False), ("::", False), ("fe80::1", False), ("ff02::1", False),
        ("::ffff:10.75.0.1", False),      # a mapped lab address leaves by IPv6 rules
        ("fd00:75::1%vdn", False), ("lab.example", False), ("", False),
    ]

    def test_lab_addresses_only(self):
        lab = Lab()
        try:
            lab.guard.admit("kvl1x0000-gh", (1, 2), host=True)   # admitted, but never reached: dst is checked first
            for addr, ok in self.CASES:
                with self.subTest(addr=addr):
                    self.assertEqual(pathspec.is_lab_address(addr), ok)
                    if ok:
                        self.assertEqual(guard.check_destination(addr), addr)
                    else:
                        with self.assertRaisesRegex(GuardError, "not an address of the lab"):
                            guard.check_destination(addr)
                        with self.assertRaisesRegex(GuardError, "not an address of the lab"):
                            lab.sender_command("kvl1x0000-gh", ["true"], dst=["10.75.0.1", addr])
        finally:
            lab.close()


class GuardWithoutNamespaces(unittest.TestCase):
    def test_unknown_and_machine_namespaces_are_refused(self):
        lab = Lab()
        for ns in ("", "default", "kvl1x0000-ph", "../../proc/1/ns/net", "/proc/self/ns/net"):
            with self.subTest(ns=ns):
                with self.assertRaises(GuardError):
                    lab.sender_command(ns, ["true"])
                with self.assertRaises(GuardError):
                    lab.run_sender(ns, ["true"])
        lab.close()


@unittest.skipUnless(IS_ROOT, "needs root to create namespaces")
class GuardWithNamespaces(unittest.TestCase):
    def test_sender_runs_in_the_host_namespace_only(self):
        with Lab() as lab, Lab() as other:
            host = lab.add_namespace("gh", host=True)
            router = lab.add_namespace("gr")
            foreign = other.add_namespace("gh", host=True)
            probe = [PYTHON, "-c", "import os; s = os.stat('/proc/self/ns/net'); print(s.st_dev, s.st_ino)"]
            out = lab.run_sender(host, probe)
            self.assertEqual(out.returncode, 0, out.stderr)
            here = tuple(int(x) for x in out.stdout.split())
            self.assertEqual(here, lab.created[host])
            self.assertNotEqual(here, ROOT_NS)
            for ns in (router, foreign):         # ours but not a host; another run's host
                with self.subTest(ns=ns), self.assertRaises(GuardError):
                    lab.run_sender(ns, probe)

    def test_replaced_namespace_is_refused(self):
        with Lab() as lab:
            host = lab.add_namespace("gh", host=True)
            subprocess.run(["ip", "netns", "del", host], check=True)
            with self.assertRaises(GuardError):
                lab.sender_command(host, ["true"])
            subprocess.run(["ip", "netns", "add", host], check=True)   # same name, new namespace
            try:
                with self.assertRaises(GuardError):
                    lab.sender_command(host, ["true"])
            finally:
                subprocess.run(["ip", "netns", "del", host], check=False)

    def test_inner_guard_catches_a_namespace_swapped_after_the_check(self):
        # The command was approved for one namespace; if the name then
        # points at another one, nsguard refuses from inside.
        with Lab() as lab:
            host = lab.add_namespace("gh", host=True)
            cmd = lab.sender_command(host, ["true"])
            subprocess.run(["ip", "netns", "del", host], check=True)
            subprocess.run(["ip", "netns", "add", host], check=True)
            try:
                proc = subprocess.run(cmd, capture_output=True, text=True)
                self.assertEqual(proc.returncode, nsguard.REFUSED, proc.stderr)
            finally:
                subprocess.run(["ip", "netns", "del", host], check=False)

    def test_teardown_removes_everything_and_closes_the_guard(self):
        lab = Lab()
        with lab:
            host = lab.add_namespace("gh", host=True)
            names = list(lab.created)
        self.assertFalse(set(names) & set(netlab.lab_namespaces()))
        with self.assertRaises(GuardError):
            lab.sender_command(host, ["true"])

    def test_teardown_on_error(self):
        names = []
        with self.assertRaises(ZeroDivisionError):
            with Lab() as lab:
                lab.add_namespace("gh", host=True)
                names.extend(lab.created)
                1 / 0
        self.assertFalse(set(names) & set(netlab.lab_namespaces()))

    def test_teardown_on_signal(self):
        code = ("import os, signal, time\nfrom kvlab import netlab\n"
                "with netlab.Lab() as lab:\n"
                "    lab.add_namespace('gh', host=True); print(*lab.created, flush=True)\n"
                "    os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)\n")
        package_parent = os.path.dirname(os.path.dirname(netlab.__file__))
        proc = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=30,
                              env={**os.environ, "PYTHONPATH": package_parent})
        self.assertEqual(proc.returncode, 128 + 15, proc.stderr)
        made = proc.stdout.split()
        self.assertTrue(made)
        self.assertFalse(set(made) & set(netlab.lab_namespaces()))

    def test_cross_sender_runs_in_path_namespaces_of_this_run_only(self):
        # Cross traffic may start in a router of a path this run built; not
        # in a namespace of another run, not in a namespace that is not part
        # of a path (a delay line's), and never without asking for it.
        with Lab() as lab, Lab() as other:
            path = lab.build_path(PathSpec(routers=2, links={1: LinkSpec(delay_ms=1.0)}), tag="g")
            foreign = other.build_path(PathSpec(routers=1), tag="f")
            probe = [PYTHON, "-c", "import os; s = os.stat('/proc/self/ns/net'); print(s.st_dev, s.st_ino)"]
            out = subprocess.run(
                lab.sender_command(path.routers[0], probe, any_node=True), capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(tuple(int(x) for x in out.stdout.split()), lab.created[path.routers[0]])
            for ns, any_node in ((path.routers[0], False), (foreign.routers[0], True), (foreign.host, True),
                                 (path.delay_ns[1], True), ("", True)):
                with self.subTest(ns=ns, any_node=any_node), self.assertRaises(GuardError):
                    lab.sender_command(ns, ["true"], any_node=any_node)
        with self.assertRaises(GuardError):       # and nothing after teardown
            lab.sender_command(path.routers[0], ["true"], any_node=True)

    def test_user_switches(self):
        # user= leaves the program no way to privilege; setuid_user= only
        # switches ids, as a login does, so that what a file grants
        # (set-user-ID, capabilities) still works.  A wrapper runs as root
        # ahead of either switch and hands over with exec.
        status = ["grep", "-E", "^(Uid|CapEff|CapBnd|NoNewPrivs):", "/proc/self/status"]
        with Lab() as lab:
            host = lab.add_namespace("gh", host=True)
            with open("/proc/self/status") as f:
                ours = dict(line.rstrip("\n").split(":\t") for line in f if ":\t" in line)
            nobody = str(pwd.getpwnam("nobody").pw_uid)
            for kw, bounding, no_new in (({"user": "nobody"}, "0000000000000000", "1"),
                                         ({"setuid_user": "nobody"}, ours["CapBnd"], "0")):
                with self.subTest(kw=kw):
                    out = lab.run_sender(host, status, wrapper=["sh", "-ec", 'echo "wrapper $(id -u)"; exec "$@"', "w"],
                                         **kw)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    lines = out.stdout.splitlines()
                    self.assertEqual(lines[0], "wrapper 0")
                    got = dict(line.split(":\t") for line in lines[1:])
                    self.assertEqual(got["Uid"].split(), [nobody] * 4)
                    self.assertEqual((got["CapEff"], got["CapBnd"], got["NoNewPrivs"]),
                                     ("0000000000000000", bounding, no_new))
            with self.assertRaises(GuardError):
                lab.sender_command(host, ["true"], user="nobody", setuid_user="nobody")

    def test_cleanup_removes_dead_runs_only(self):
        dead = f"{netlab.PREFIX}999999999x0000-ph"   # no such pid
        subprocess.run(["ip", "netns", "add", dead], check=True)
        with Lab() as lab:
            live = lab.add_namespace("gh", host=True)
            removed = netlab.cleanup_stale()
            self.assertIn(dead, removed)
            self.assertNotIn(live, removed)
            self.assertIn(live, netlab.lab_namespaces())
        self.assertNotIn(dead, netlab.lab_namespaces())
