"""Tests of the lab itself: the sender guard, path descriptions, the loss
filter program, the catalogue, the train layout and gap model, the check of
a report against a scenario, the reference ratios of the timing checks, and
the report reader.  The guard tests that build namespaces need root and are
skipped without it.

    /usr/bin/python3 -m pytest lab/tests/test_units.py
"""

import math
import os
import pwd
import subprocess
import tempfile
import unittest

from kvlab import fanout, flowhash, gapmodel, guard, netlab, nsguard, packets, pathspec, randtree, scenarios, shaping, timing
from kvlab.expect import SILENT, report_problems
from kvlab.guard import PYTHON, GuardError, ns_identity
from kvlab.netlab import Lab
from kvlab.fanout import BranchSpec, FanoutSpec
from kvlab.randtree import BuiltTree, TreeSpec, random_tree
from kvlab.pathspec import BuiltPath, CrossSpec, IcmpLimits, LabError, LinkSpec, PathSpec, RouterSpec
from kvlab.report import (Hop, Report, ReportError, debug_replies, is_debug_line, parse_json_report,
                          parse_report, split_debug)
from kvlab import train
from kvlab.train import Train, head_port, port_ttl_side, tail_port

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


class PathDescriptions(unittest.TestCase):
    def test_invalid_specs_are_refused(self):
        bad = [
            PathSpec(routers=0),
            PathSpec(routers=3, links={4: LinkSpec()}),
            PathSpec(routers=3, links={1: LinkSpec(rate_bit=0)}),
            PathSpec(routers=3, links={1: LinkSpec(loss=1.0)}),
            PathSpec(routers=3, links={1: LinkSpec(burst=500)}),
            PathSpec(routers=3, loop_at=1),
            PathSpec(routers=3, split={1: [43441]}),
            PathSpec(routers=3, links={1: LinkSpec(dup=1.0)}),
            PathSpec(routers=3, links={1: LinkSpec(jitter_ms=1, jitter_share=0.0)}),
            PathSpec(routers=3, alternate=1),
            PathSpec(routers=3, alternate=2, split={2: [1]}),
            PathSpec(routers=3, balance=1),
            PathSpec(routers=3, balance=2, alternate=3),
            PathSpec(routers=3, balance=2, balance_link=LinkSpec(loss=0.1)),
            PathSpec(routers=3, balance=2, balance_seed=2**32),
            PathSpec(routers=3, cross=CrossSpec(link=0, rate_bit=1_000_000)),        # the host is no cross sender
            PathSpec(routers=3, cross=CrossSpec(link=4, rate_bit=1_000_000)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=2_000_000_000)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=1_000_000, max_s=61)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=1_000_000, settle_s=2, max_s=1)),
            PathSpec(routers=3, cross=CrossSpec(link=1, rate_bit=1_000_000_000, size=64, max_s=60)),  # too many packets
        ]
        for spec in bad:
            with self.subTest(spec=spec), self.assertRaises(LabError):
                spec.validate()
        PathSpec(routers=3, links={3: LinkSpec(rate_bit=10)}, loop_at=3, split={2: [1]}).validate()
        PathSpec(routers=3, alternate=3, split={2: [1]}, cross=CrossSpec(link=3, rate_bit=10**6)).validate()

    def test_alternating_router_answers_from_the_inbound_link(self):
        spec = PathSpec(routers=4, alternate=3, router_opts={3: RouterSpec(silent=True)})
        self.assertTrue(spec.router(3).reply_from_inbound)
        self.assertTrue(spec.router(3).silent)
        self.assertFalse(spec.router(2).reply_from_inbound)
        self.assertEqual(PathSpec(routers=4, alternate=3, split={2: [5]}).parallel(), [2, 3])

    def test_firewall_rules(self):
        self.assertIn("hook output", shaping.silent_ruleset())
        self.assertIn("ip protocol icmp drop", shaping.silent_ruleset())
        alt = shaping.alternate_ruleset()
        self.assertIn("hook prerouting", alt)
        self.assertIn(f'iifname "vup" ip daddr {pathspec.DEST_NET} meta mark set numgen inc mod 2', alt)
        self.assertIn("meta mark set jhash ip saddr . ip daddr . ip protocol . th sport . th dport mod 2 seed 0x1f",
                      shaping.balance_ruleset(31))
        self.assertEqual(PathSpec(routers=4, balance=3).parallel(), [3])
        self.assertEqual(PathSpec(routers=4, balance=3).marked(), 3)

    def test_balanced_scenarios_split_what_their_comment_says(self):
        # The kovrin_balance check holds the kernel to these predictions on
        # every run; here they pin the seed's pattern.
        src, dst = pathspec.link_addr(0, 0), pathspec.DEST_ADDR
        load, branches = flowhash.train_branches(scenarios.BALANCE_SEED, src, dst, 8)
        self.assertEqual(load, 0)
        self.assertEqual([branches[t] for t in range(5, 9)], [(0, 1), (0, 1), (0, 0), (1, 1)])
        self.assertEqual(flowhash.train_branches(scenarios.BALANCE_SEED, src, dst, 8, stable=True)[1][5], (0, 0))
        self.assertEqual(flowhash.train_branches(scenarios.BALANCE_SEED, src, dst, 8, stable=True, icmp=True)[0], 1)
        # The hash itself: the kernel's jhash of nothing is its start value.
        self.assertEqual(flowhash.jhash(b"", 0), 0xDEADBEEF)
        # IPv6 (test_lab_balance_follows_flowhash holds the kernel to it):
        # the load block's flow takes the parallel link, and hop 4 is split
        # the same way round as over IPv4.
        src6, dst6 = pathspec.link_addr6(0, 0), pathspec.DEST_ADDR6
        load6, branches6 = flowhash.train_branches(scenarios.BALANCE_SEED, src6, dst6, 8)
        self.assertEqual(load6, 1)
        self.assertEqual([branches6[t] for t in range(5, 9)], [(0, 1), (1, 1), (1, 0), (0, 1)])
        self.assertEqual(len(flowhash.flow_key(src6, dst6, 17, bytes(4))), 16 + 16 + 4 + 4 + 4)
        with self.assertRaises(ValueError):
            flowhash.flow_key(src, dst6, 17, bytes(4))
        with self.assertRaises(ValueError):                  # the ICMPv6 checksum is not known
            flowhash.train_branches(scenarios.BALANCE_SEED, src6, dst6, 8, stable=True, icmp=True)

    def test_ipv6_plan_and_twins(self):
        # RFC 5952 text throughout; every IPv4 address of a scenario has a twin.
        self.assertEqual([pathspec.link_addr6(0, 1), pathspec.link_addr6(12, 0), pathspec.alt_addr6(4, 1)],
                         ["fd00:73::2", "fd00:73:12::1", "fd00:74:4::2"])
        for ipv4, ipv6 in (("10.73.0.2", "fd00:73::2"), ("10.74.4.2", "fd00:74:4::2"), ("10.75.0.1", "fd00:75::1"),
                           ("10.76.0.1", "fd00:76::1"), (SILENT, SILENT), ("r1.lab.example", "r1.lab.example")):
            self.assertEqual(pathspec.twin6(ipv4), ipv6)
        sc = scenarios.ipv6_twin(scenarios.CATALOGUE["alternate"])
        self.assertEqual(sc.expect.alternating, (2, ("fd00:73:2::2", "fd00:74:2::2")))
        self.assertEqual(scenarios.ipv6_twin(scenarios.CATALOGUE["loop"]).expect.loop, (3, "fd00:73:1::2"))
        self.assertEqual(scenarios.CATALOGUE["alternate"].expect.alternating[1], ("10.73.2.2", "10.74.2.2"))
        for sc in scenarios.CATALOGUE.values():
            twin = scenarios.ipv6_twin(sc)
            for addr in twin.expect.routers:
                self.assertTrue(addr == SILENT or pathspec.is_lab_address(addr) and ":" in addr, (sc.name, addr))
        # The IPv4 limits stay as they were; ICMPv6's are lifted or left to the kernel.
        self.assertEqual(pathspec.IcmpLimits.off().sysctls()["net.ipv6.icmp.ratelimit"], 0)
        self.assertNotIn("net.ipv6.icmp.ratelimit", pathspec.IcmpLimits.kernel().sysctls())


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


def run_cbpf(prog_text, protocol, rand):
    """A tiny interpreter for the instructions loss_bytecode uses."""
    parts = prog_text.split(",")
    prog = [tuple(int(x) for x in p.split()) for p in parts[1:]]
    assert int(parts[0]) == len(prog)
    pc, acc = 0, 0
    while True:
        code, jt, jf, k = prog[pc]
        if code == 0x28:
            acc = protocol if k == (2**32 - 4096) else None
        elif code == 0x20:
            acc = rand if k == (2**32 - 4096 + 56) else None
        elif code == 0x15:
            pc += jt if acc == k else jf
        elif code == 0x35:
            pc += jt if acc >= k else jf
        elif code == 0x06:
            return k
        else:
            raise AssertionError(f"unexpected instruction {code:#x}")
        pc += 1


class LossFilter(unittest.TestCase):
    def test_drops_the_share_of_ip_only(self):
        for share in (0.01, 0.2, 0.5, 0.99):
            prog = shaping.loss_bytecode(share)
            edge = int(share * 2**32)
            for proto in (0x0800, 0x86DD):                              # IPv4 and IPv6 alike
                with self.subTest(share=share, proto=proto):
                    self.assertEqual(run_cbpf(prog, proto, edge - 1), 2)   # TC_ACT_SHOT
                    self.assertEqual(run_cbpf(prog, proto, edge), 0)       # TC_ACT_OK
            self.assertEqual(run_cbpf(prog, 0x0806, 0), 0)          # ARP always passes

    def test_share_outside_range(self):
        for share in (0.0, 1.0, -0.1):
            with self.subTest(share=share):
                with self.assertRaises(LabError):
                    shaping.loss_bytecode(share)
                with self.assertRaises(LabError):
                    shaping.dup_bytecode(share)

    def test_dup_matches_the_share_of_ip_only(self):
        match = 0xFFFFFFFF        # a classifier's "matched, default class"
        for share in (0.01, 0.1, 0.5):
            prog = shaping.dup_bytecode(share)
            edge = int(share * 2**32)
            for proto in (0x0800, 0x86DD):
                with self.subTest(share=share, proto=proto):
                    self.assertEqual(run_cbpf(prog, proto, edge - 1), match)
                    self.assertEqual(run_cbpf(prog, proto, edge), 0)
            self.assertEqual(run_cbpf(prog, 0x0806, 0), 0)


class CrossSender(unittest.TestCase):
    def test_bounds_are_refused_before_anything_is_sent(self):
        # Every case fails its argument check before the socket is opened,
        # so nothing is ever sent from this namespace.
        tool = netlab.build_tool("crossload")
        for args in (["10.77.0.1", "0", "500", "1", "10"], ["10.77.0.1", "2e9", "500", "1", "10"],
                     ["10.77.0.1", "1e6", "27", "1", "10"], ["10.77.0.1", "1e6", "1501", "1", "10"],
                     ["10.77.0.1", "1e6", "500", "61", "10"], ["10.77.0.1", "1e6", "500", "0", "10"],
                     ["10.77.0.1", "1e6", "500", "1", "2000001"], ["10.77.0.1", "1e6", "500", "1", "0"],
                     ["bad", "1e6", "500", "1", "10"], ["10.77.0.1", "1e6", "500", "1"]):
            with self.subTest(args=args):
                proc = subprocess.run([tool] + args, capture_output=True, text=True, timeout=10)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stdout, "")

    def test_guarded_command_is_bounded(self):
        with Lab() as lab:
            spec = PathSpec(routers=2, links={1: LinkSpec(rate_bit=10**7)},
                            cross=CrossSpec(link=1, rate_bit=5 * 10**6, max_s=4))
            spec.validate()
            path = BuiltPath(spec=spec, tag="x", host="h", routers=["r1", "r2"], dest="d")
            with self.assertRaises(GuardError):    # not a namespace of this run
                lab.cross_command(path)


class ToolsFolder(unittest.TestCase):
    # The lab runs its compiled helpers, as root, from the tools folder: a
    # folder that another user could have filled is refused, by name,
    # before anything in it is built or returned.
    def test_refuses_a_folder_others_could_fill(self):
        def link_in_place(folder):
            os.rmdir(folder)
            os.mkdir(folder + ".real", 0o700)
            os.symlink(folder + ".real", folder)

        cases = {"group-writable": lambda folder: os.chmod(folder, 0o770),
                 "world-writable": lambda folder: os.chmod(folder, 0o777),
                 "sticky and world-writable": lambda folder: os.chmod(folder, 0o1777),
                 "a symbolic link": link_in_place}
        if IS_ROOT:     # only root can give a folder to another user
            cases["another user's"] = lambda folder: os.chown(folder, pwd.getpwnam("nobody").pw_uid, -1)
        for what, make in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                folder = os.path.join(d, "tools")
                os.mkdir(folder, 0o700)
                make(folder)
                planted = os.path.join(folder, "crossload")    # newer than its source: the old lab ran it
                with open(planted, "w") as f:
                    f.write("#!/bin/sh\n")
                os.chmod(planted, 0o755)
                with self.assertRaises(LabError) as caught:
                    netlab.build_tool("crossload", folder)
                self.assertIn(f"tools folder {folder}:", str(caught.exception))

    def test_creates_a_private_folder(self):
        with tempfile.TemporaryDirectory() as d:
            folder = os.path.join(d, "new", "tools")
            tool = netlab.build_tool("crossload", folder)
            st = os.lstat(folder)
            self.assertEqual((os.path.dirname(tool), st.st_uid, st.st_mode & 0o7777), (folder, os.geteuid(), 0o700))
            self.assertEqual(netlab.build_tool("crossload", folder), tool)    # and uses it again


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


class EntryPoints(unittest.TestCase):
    # The launchers find the package from wherever they are started, and the
    # lab's probes run as modules of it in a fresh interpreter (as they do
    # inside a namespace), with nothing of this process's module path.
    def test_commands_start(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        for argv, want in (([os.path.join(REPO, "lab", "kvlab"), "list"], "bottleneck "),
                           ([os.path.join(REPO, "bench", "accuracy"), "--help"], "usage: bench/accuracy"),
                           (netlab.module_argv("labprobe", "--help"), "usage: python3 -m kvlab.labprobe")):
            with self.subTest(argv=argv[-2:]):
                proc = subprocess.run(argv, capture_output=True, text=True, cwd="/", env=env, timeout=30)
                self.assertIn(want, proc.stdout + proc.stderr)
                self.assertNotIn("Traceback", proc.stderr)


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


def probe6(index: int, hops: int, stable: bool = False, icmp: bool = False, size: int = 80, flow: int = 0,
           src: str = "fd00:73::1", dst: str = "fd00:75::1") -> bytearray:
    """An IPv6 probe laid out as the prober's, checksum filled in."""
    import socket
    import struct
    port = train.SEQ_BASE + (0 if stable else index)
    if icmp:
        payload = bytes([0xAB, 0xCD, 0xEF, 0x78]) + struct.pack("!H", index) + bytes(18) + struct.pack("!I", 7)
        seg = bytearray(struct.pack("!BBHHH", 128, 0, 0, train.SOURCE_PORT, port) + payload)
    else:
        payload = bytes([index & 0xFF, hops]) + struct.pack("!HI", index, 7)
        seg = bytearray(struct.pack("!HHHH", train.SOURCE_PORT, port, size - 40, 0) + payload)
    seg += bytes(size - 40 - len(seg))
    nh = 58 if icmp else 17
    s6, d6 = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    pseudo = packets.pseudo_header6(s6, d6, len(seg), nh)
    if icmp and stable:
        # One checksum for the whole train: the balancing word at 54 makes
        # the sum come out right under a fixed checksum.
        seg[2:4] = b"\x12\x34"
        seg[14:16] = struct.pack("!H", ~packets.ones_sum(pseudo + bytes(seg)) & 0xFFFF)
    else:
        cks = ~packets.ones_sum(pseudo + bytes(seg)) & 0xFFFF
        seg[2 if icmp else 6:4 if icmp else 8] = struct.pack("!H", cks or 0xFFFF)
    return bytearray(struct.pack("!IHBB", 6 << 28 | flow, len(seg), nh, hops) + s6 + d6) + seg


class PacketDecode(unittest.TestCase):
    # A UDP measurement packet of kovrin's IPv6 train (index 10, hop limit
    # 5) as captured at router 1 of a lab path: its checksum is kovrin's own.
    CAPTURED = bytes.fromhex("6000000000281105fd000073000000000000000000000001fd000075000000000000000000000001"
                             "7ab7a9b40028e7ef0a05000a0000b7c58c401e6b0000000085d60600000000000000000000000000")

    def test_ones_sum(self):
        # The worked example of the Internet checksum's definition.
        self.assertEqual(packets.ones_sum(bytes.fromhex("0001f203f4f5f6f7")), 0xDDF2)
        self.assertEqual(packets.ones_sum(b"\x01"), 0x0100)        # odd length: padded

    def test_captured_packet(self):
        p = packets.decode(self.CAPTURED)
        self.assertEqual((p.family, p.length, p.hop_limit, p.flow, p.proto, p.sport, p.dport, p.index,
                          p.payload_ttl, p.checksum),
                         (6, 80, 5, 0, 17, 31415, 43444, 10, 5, True))
        for at in (8, 39, 45, 60):       # source, destination, UDP header, payload
            bad = bytearray(self.CAPTURED)
            bad[at] ^= 0x10
            with self.subTest(corrupted=at):
                self.assertFalse(packets.decode(bytes(bad)).checksum)

    def test_fields(self):
        udp = packets.decode(bytes(probe6(23, 11, flow=0x12345)))
        self.assertEqual((udp.flow, udp.dport, udp.index, udp.payload_ttl, udp.mark, udp.checksum),
                         (0x12345, 43457, 23, 11, 7, True))
        echo = packets.decode(bytes(probe6(129, 100, icmp=True)))
        self.assertEqual((echo.proto, echo.icmp_type, echo.icmp_code, echo.ident, echo.seq, echo.index, echo.marker,
                          echo.mark, echo.checksum), (58, 128, 0, 31415, 43563, 129, True, 7, True))
        zero = probe6(3, 1)
        zero[46:48] = b"\0\0"             # over IPv6 a UDP datagram must carry a checksum
        self.assertFalse(packets.decode(bytes(zero)).checksum)
        for data in (b"", b"\x60" + bytes(30), bytes(probe6(3, 1))[:60], b"\x50" + bytes(40)):
            with self.subTest(data=data[:4]), self.assertRaises(packets.DecodeError):
                packets.decode(data)

    def test_modes(self):
        def train_of(stable, icmp=False, flow=0):
            idx = [2 * t for t in range(1, 4)] + [0] * 3 + [2 * t + 1 for t in range(3, 0, -1)]
            return [packets.decode(bytes(probe6(i, 100 if i == 0 else i // 2, stable, icmp, flow=flow,
                                                size=500 if i == 0 else 80)))
                    for i in idx]

        cases = [
            ("default UDP", train_of(False), False, []),
            ("default ICMPv6", train_of(False, icmp=True), False, []),
            ("stable UDP", train_of(True, flow=0x5A5A5), True, []),
            ("stable without a label", train_of(True), True, ["flow labels [0], expected one non-zero label"]),
            ("default read as stable", train_of(False, flow=9), True, ["7 flow keys in a flow-stable train"]),
            ("label without -f", train_of(False, flow=9), False, ["non-zero flow label without -f"]),
            ("nothing", [], False, ["no packet of the prober captured"]),
        ]
        for name, pkts, stable, want in cases:
            with self.subTest(name):
                self.assertEqual(packets.problems(pkts, stable), want)
        # A flow-stable ICMPv6 train whose checksum changes splits the flow.
        echo = train_of(True, icmp=True, flow=1)
        self.assertEqual(packets.problems(echo, True), [])
        echo[4].cksum ^= 1
        self.assertEqual(packets.problems(echo, True), ["2 flow keys in a flow-stable train"])



import re  # noqa: E402  (the imports of the runner's tests)
import signal  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from kvlab import runner  # noqa: E402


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
