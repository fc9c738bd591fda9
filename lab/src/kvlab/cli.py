"""kvlab: emulated paths for kovrin, in network namespaces (run as root).

    kvlab list                              the scenario catalogue
    kvlab run [-6] SCENARIO -- PROGRAM ARGS...   build, run PROGRAM in the host namespace, tear down
                                            ({dst} in ARGS is the destination, with -6 its IPv6 twin,
                                            {dst6} the IPv6 one; appended if absent, not to a kovrin
                                            campaign; {targets} a targets file of all the scenario's
                                            destinations; SIGINT/SIGTERM passed on; see kvlab run --help)
    kvlab shell SCENARIO                    a shell in the host namespace; the path goes when it exits
    kvlab steering                          send speed of a bare sendto loop, 1 vs 8 routers, RPS off/on
    kvlab speed [-6] --kovrin PATH [--runs N]   kovrin's load-block interval beside a bare sendto loop
    kvlab packets [-6] [--save F] SCENARIO -- KOVRIN ARGS...
                                            run kovrin once, capture its train where it reaches router 1: one
                                            line per packet (index, hop limit, flow label, ports or ICMP
                                            fields, length, checksum verified over the pseudo-header)
    kvlab try-all --kovrin PATH [NAME...]   build each accuracy scenario, run kovrin -o -t once, tear down
    kvlab cleanup [--all]                   remove namespaces of dead lab runs (--all: of every run)

Every program is started through the lab's guard: inside the path's host
namespace, pinned to CPU 0, never in the machine's own namespace.
"""

import argparse
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from kvlab import fanout, gapmodel, netlab, packets, runner, steering
from kvlab.fanout import FanoutSpec
from kvlab.expect import report_problems
from kvlab.guard import GuardError
from kvlab.pathspec import DEST_ADDR, DEST_ADDR6, UNREACHABLE_ADDR, UNREACHABLE_ADDR6, BuiltPath, LabError
from kvlab.report import ReportError, parse_json_report
from kvlab.scenarios import ACCURACY, CATALOGUE, target_addr
from kvlab.train import Train


def describe(name, path, family=4):
    sc = CATALOGUE[name]
    # On standard error: standard output is the program's own.
    print(f"# scenario {name}: {sc.about}", file=sys.stderr)
    if isinstance(sc.path, FanoutSpec):
        for b in range(len(sc.path.branches)):
            sub = sc.destinations[fanout.dest_addr(b, 1)]
            addrs = [fanout.dest_addr(b, a, family) for a in range(1, sc.path.addrs + 1)]
            print(f"# branch {b}: destinations {' '.join(addrs)}; {sub.about.partition(': ')[2]} "
                  f"(expected hop {sub.expect.choke_hop}); routers {' '.join(sc.path.routers_of(b, family))}",
                  file=sys.stderr)
        print(f"# host namespace {path.host}", file=sys.stderr, flush=True)
        return
    print(f"# host namespace {path.host}; destination {target_addr(sc, path, family)}; routers "
          + " ".join(path.router_addr(k, family) for k in range(1, sc.path.routers + 1)), file=sys.stderr, flush=True)


def names_hosts(path, routers):
    """The hosts file of names_wrapper: rK.lab.example for each odd router K,
    one line for its IPv4 and one for its IPv6 address."""
    return "".join(f"{path.router_addr(k, family)} r{k}.lab.example\n"
                   for k in range(1, routers + 1, 2) for family in (4, 6))


@contextlib.contextmanager
def names_wrapper(path, routers):
    """A wrapper (see netlab.Lab.sender_command) that gives the run a hosts
    file of its own: the odd routers are named rK.lab.example, over both
    families (the address each answers from over IPv4 and over IPv6), the
    even ones have no name, and the hosts file is the only source of names,
    so no lookup leaves the lab."""
    files = tempfile.mkdtemp(prefix="kvlab-names-")
    try:
        os.chmod(files, 0o755)
        hosts = names_hosts(path, routers)
        for name, text in (("hosts", hosts), ("nsswitch.conf", "hosts: files\n")):
            with open(os.path.join(files, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(files, name), 0o644)
        yield ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
               'mount --bind "$0/hosts" /etc/hosts; mount --bind "$0/nsswitch.conf" /etc/nsswitch.conf; '
               'exec "$@"', files]
    finally:
        shutil.rmtree(files, ignore_errors=True)


def cmd_list(a):
    width = max(len(name) for name in CATALOGUE)
    print(f"{'scenario':{width}}  {'destination':11}  {'-s up to':8}  about")
    for name, sc in CATALOGUE.items():
        limit = runner.shaper_limit(sc.path)
        print(f"{name:{width}}  {runner.destination(sc):11}  {limit[1] if limit else 1500:8}  {sc.about}")
    print(f"# each destination's IPv6 twin ({DEST_ADDR6}, {UNREACHABLE_ADDR6}) with kvlab run -6 or {{dst6}}; "
          "-s up to: kovrin's largest load packet the scenario's shaper passes")
    return 0


def cmd_run(a):
    if a.scenario not in CATALOGUE:
        print(f"kvlab: no scenario {a.scenario!r} (see kvlab list)", file=sys.stderr)
        return 2
    if not a.program:
        print("kvlab: run needs a program after --", file=sys.stderr)
        return 2
    sc = CATALOGUE[a.scenario]
    if a.names and sc.path.cross is not None:
        print("kvlab: --names is not for a scenario with cross traffic", file=sys.stderr)
        return 2
    if a.names and isinstance(sc.path, FanoutSpec):
        print("kvlab: --names is not for a fan-out", file=sys.stderr)
        return 2
    family = 6 if a.ipv6 else 4
    with contextlib.ExitStack() as files:
        targets = files.enter_context(targets_file(sc, family)) if runner.wants_targets(a.program) else None
        return run_scenario(a, sc, family, targets)


@contextlib.contextmanager
def targets_file(sc, family):
    """The scenario's targets file (runner.targets_text) for the run, readable
    by any user the program may run as; removed afterwards."""
    files = tempfile.mkdtemp(prefix="kvlab-targets-")
    try:
        os.chmod(files, 0o755)
        name = os.path.join(files, "targets")
        with open(name, "w") as f:
            f.write(runner.targets_text(sc, family))
        os.chmod(name, 0o644)
        yield name
    finally:
        shutil.rmtree(files, ignore_errors=True)


def run_scenario(a, sc, family, targets):
    # Every check before the first namespace: a refused run builds nothing.
    argv = runner.program_argv(a.scenario, sc, a.program, family, targets)
    env = {**os.environ, "KVLAB_DST": runner.destination(sc, family), "KVLAB_DST6": runner.destination(sc, 6)}
    with netlab.Lab() as lab:
        path = lab.build_path(sc.path, tag="p")
        describe(a.scenario, path, family)
        with contextlib.ExitStack() as stack:
            wrapper = stack.enter_context(names_wrapper(path, sc.path.routers)) if a.names else None
            cmd = lab.sender_command(path.host, argv, wrapper=wrapper)
            with lab.cross_traffic(path):
                status = runner.run_forwarding(cmd, env=env)
        if path.cross_log:
            print(f"# cross traffic: {path.cross_log[-1]}")
        # The program is done: a further Ctrl-C must not cut the teardown short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    return status


def cmd_shell(a):
    sc = CATALOGUE[a.scenario]
    with netlab.Lab() as lab:
        path = lab.build_path(sc.path, tag="p")
        describe(a.scenario, path)
        print("# exit the shell to tear the path down")
        return subprocess.run(lab.sender_command(path.host, [os.environ.get("SHELL", "/bin/bash")])).returncode


def cmd_steering(a):
    with netlab.Lab() as lab:
        figures = steering.measure(lab)
    print(steering.describe(figures))
    problem = steering.problem(figures)
    if problem:
        print(f"steering check failed: {problem}")
    return 1 if problem else 0


def cmd_speed(a):
    kovrin = os.path.realpath(a.kovrin)
    family = 6 if a.ipv6 else 4
    with netlab.Lab() as lab:
        sc = CATALOGUE["bottleneck"]
        path = lab.build_path(sc.path, tag="p")
        dst = target_addr(sc, path, family)
        argv = [kovrin, *sc.kovrin_args, "-t", "--json", dst]
        kov, bare, kov_mean, bare_mean = [], [], [], []
        for _ in range(a.runs):
            proc = lab.run_on_path(path, argv, timeout=120, dst=dst)
            if proc.returncode != 0:
                print(f"kovrin failed: {proc.stderr.strip()}", file=sys.stderr)
                return 1
            rep = parse_json_report(proc.stdout)
            times = [t for _, t in rep.send_times]
            load = times[Train.of_options(sc.kovrin_args, load=rep.load, size=rep.size).load_block()]
            kov.append(statistics.median((b - a_) * 1e6 for a_, b in zip(load, load[1:])))
            kov_mean.append((load[-1] - load[0]) * 1e6 / (len(load) - 1))
            loop = netlab.sendloop_argv(dst, rep.load, rep.size, lab.tools_dir)
            out = lab.run_sender(path.host, loop, dst=dst).stdout.split()
            bare.append(float(out[out.index("median_us") + 1]))
            bare_mean.append(float(out[out.index("mean_us") + 1]))
        # Send times have microsecond resolution (and epoch seconds in a double
        # keep only about 0.24 us), so medians of 3-4 us intervals come in
        # steps; the block mean (span / (n - 1)) is the finer figure.
        k, b = statistics.median(kov), statistics.median(bare)
        km, bm = statistics.median(kov_mean), statistics.median(bare_mean)
        print(f"IPv{family}, {rep.load} load packets of {rep.size} bytes")
        print(f"load block over {a.runs} runs, median interval: kovrin {k:.2f} us, bare sendto loop {b:.2f} us, "
              f"ratio {k / b:.2f}")
        print(f"load block over {a.runs} runs, block mean interval: kovrin {km:.2f} us, bare sendto loop {bm:.2f} us, "
              f"ratio {km / bm:.2f}")
        print("per run, median (kovrin/bare): " + ", ".join(f"{x:.2f}/{y:.2f}" for x, y in zip(kov, bare)))
        print("per run, mean (kovrin/bare): " + ", ".join(f"{x:.2f}/{y:.2f}" for x, y in zip(kov_mean, bare_mean)))
    return 0


CAPTURE_DEVICE = "vup"      # router 1's link from the host
CAPTURE_SECONDS = 60.0


def cmd_packets(a):
    """One kovrin run across the scenario, its packets captured where they
    reach router 1, one table line per packet in the order they arrived."""
    if a.scenario not in CATALOGUE:
        print(f"kvlab: no scenario {a.scenario!r} (see kvlab list)", file=sys.stderr)
        return 2
    if not a.program:
        print("kvlab: packets needs kovrin and its options after --", file=sys.stderr)
        return 2
    sc = CATALOGUE[a.scenario]
    family = 6 if a.ipv6 else 4
    argv = runner.program_argv(a.scenario, sc, a.program, family)
    with netlab.Lab() as lab:
        path = lab.build_path(sc.path, tag="p")
        describe(a.scenario, path, family)
        dst = target_addr(sc, path, family)
        assert isinstance(path, BuiltPath), "kvlab packets takes a chain"
        cap = lab.start_helper(path.node_ns(1), netlab.module_argv("packets", "capture", CAPTURE_DEVICE,
                                                                   str(CAPTURE_SECONDS), "--quiet", "1.5"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert cap.stdout is not None and cap.stderr is not None   # both pipes
        if '"ready"' not in cap.stdout.readline():
            print(f"kvlab: capture did not start: {cap.stderr.read().strip()}", file=sys.stderr)
            return 1
        proc = lab.run_on_path(path, argv, dst=dst)
        out, err = cap.communicate(timeout=CAPTURE_SECONDS + 10)
        lab.helpers.remove(cap)
    if proc.returncode != 0:
        print(f"kvlab: {argv[0]} exited {proc.returncode}: {proc.stderr.strip()}", file=sys.stderr)
        return 1
    captured, stats = [], {}
    for line in out.splitlines():
        try:
            doc = json.loads(line)
            if "hex" in doc:
                captured.append(packets.decode(bytes.fromhex(doc["hex"])))
            else:
                stats = doc
        except (ValueError, KeyError):
            continue
    train = packets.probes(captured, dst)
    if a.save:
        with open(a.save, "w") as f:
            f.write(out)
    print(packets.table(train))
    stable = "-f" in a.program
    found = packets.problems(train, stable)
    if stats.get("dropped"):
        found.append(f"the capture dropped {stats['dropped']} packets")
    expected = Train.of_options(a.program, family=family).sent
    if len(train) != expected:
        found.append(f"{len(train)} packets captured, the train has {expected}")
    mode = "flow-stable (-f)" if stable else "default"
    print(f"# {len(train)} packets of the prober to {dst}; {mode}: " + ("; ".join(found) if found else "as the mode calls for"))
    return 1 if found else 0


def cmd_try_all(a):
    """Each accuracy scenario once: build, kovrin -o -t through the guard, tear down."""
    kovrin = os.path.realpath(a.kovrin)
    names = a.names or ACCURACY
    unknown = [n for n in names if n not in CATALOGUE]
    if unknown:
        print(f"kvlab: no scenario {unknown[0]!r}", file=sys.stderr)
        return 2
    netlab.cleanup_stale()
    bad = 0
    options = ["-o", "-t"]
    print(f"{'scenario':22} {'build_s':>7} {'run_s':>6} {'down_s':>6} {'ns':>3}  result")
    for name in names:
        sc = CATALOGUE[name]
        lab = netlab.Lab()
        with lab:
            t0 = time.monotonic()
            path = lab.build_path(sc.path, tag="p")
            t1 = time.monotonic()
            namespaces = len(lab.created)
            argv = [kovrin, *sc.kovrin_args, *options, "--json", target_addr(sc, path)]
            try:
                proc = lab.run_on_path(path, argv, timeout=60)
            except subprocess.TimeoutExpired:
                proc = subprocess.CompletedProcess(argv, -1, "", "hung: no exit within 60 s")
            t2 = time.monotonic()
        t3 = time.monotonic()
        rep = None
        if proc.returncode != 0:
            problems = [f"exit {proc.returncode}: {proc.stderr.strip()[:200]}"]
        else:
            try:
                rep = parse_json_report(proc.stdout)
                problems = report_problems(sc, rep, options)
            except ReportError:
                problems = ["unreadable report"]
        bad += bool(problems)
        detail = ""
        if rep is not None and sc.expect.choke_hop is not None and sc.expect.rate_bit is not None and rep.hops:
            c, rate = sc.expect.choke_hop, sc.expect.rate_bit
            ranked = [h.index for h in rep.hops if h.rank == "1"]
            hop = rep.hops[c] if c < len(rep.hops) else None
            run_train = Train.of_options([*sc.kovrin_args, *options], load=rep.load, size=rep.size)
            model = gapmodel.TBF.gap_us(rate, c + 1, run_train)
            block = gapmodel.BLOCK.gap_us(rate, c + 1, run_train)
            detail = (f" rank1={ranked} choke={c} gap={hop.gap_us if hop else None} model={model:.0f}"
                      f" block={block:.0f} bound={hop.bound if hop else None} gaps={[h.gap_us for h in rep.hops]}")
        elif rep is not None:
            detail = f" gaps={[h.gap_us for h in rep.hops]}"
        if path.cross_log:
            detail += f" cross: {path.cross_log[-1]}"
        status = "complete" if not problems else "PROBLEM " + "; ".join(problems)
        print(f"{name:22} {t1 - t0:7.1f} {t2 - t1:6.1f} {t3 - t2:6.1f} {namespaces:3}  {status}{detail}", flush=True)
    left = [ns for ns in netlab.lab_namespaces() if netlab.run_owner(ns) == os.getpid()]
    print(f"{len(names) - bad} complete, {bad} with problems; {len(left)} namespaces left")
    return 1 if bad or left else 0


def cmd_cleanup(a):
    removed = netlab.cleanup_stale(everything=a.all)
    for ns in removed:
        print(f"removed {ns}")
    print(f"{len(removed)} namespaces removed")
    return 0


RUN_HELP = f"""\
Builds the scenario's path, runs PROGRAM in the path's host namespace through
the lab's guard (pinned to CPU 0) and tears the path down; kvlab exits with
the program's exit status.

Destination: {{dst}} anywhere in the arguments, also inside a larger one
(--to={{dst}}, {{dst}}:33434), becomes the scenario's destination, {DEST_ADDR}
({DEST_ADDR6} with -6; the unreachable scenario's {UNREACHABLE_ADDR} and
{UNREACHABLE_ADDR6}); {{dst6}} is always the IPv6 one. With neither, the
destination is appended as the last argument, except to a kovrin campaign
(--targets FILE), which reads its destinations from FILE: write the address
there (kvlab list shows it), or give {{targets}}: kvlab run writes a targets
file of every destination of the scenario in the run's family (a fan-out's
32, branches in turn; a chain's one) and puts its path there, as in
`kvlab run fanout -- kovrin --trains 5 --targets {{targets}}`. The program
also finds the destination in $KVLAB_DST (the run's family) and $KVLAB_DST6.

Refused before anything is built: an address outside the lab's nets among
the arguments (a whole argument or a word of one, a value after '=', before
:PORT or /PREFIX, or glued to an option as in -iADDR), for kovrin also in
its --targets file; and a kovrin -s larger than the scenario's shaper passes
(tbf drops larger frames; kvlab list, column "-s up to").

Ctrl-C (SIGINT) and SIGTERM are passed on to the program, which gets
{runner.STOP_GRACE_S:g} s to finish (a kovrin campaign writes its "complete": false
line) before it is killed; then the path is torn down.
"""


def main():
    ap = argparse.ArgumentParser(
        prog="kvlab", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="kvlab: emulated paths for kovrin in network namespaces (run as root; kvlab list needs no root).",
        epilog="kvlab COMMAND --help describes each command. Every program runs inside a lab namespace through "
               "the lab's guard, never in the machine's own namespace.")
    sub = ap.add_subparsers(dest="cmd", required=True, metavar="COMMAND")

    def command(name, about, **kw):
        return sub.add_parser(name, help=about, description=kw.pop("description", about), **kw)

    command("list", "the scenario catalogue: name, destination, largest kovrin -s, what the path is")
    r = command("run", "build SCENARIO, run PROGRAM in its host namespace, tear down",
                description=RUN_HELP, formatter_class=argparse.RawDescriptionHelpFormatter,
                usage="kvlab run [-h] [--names] [-6] SCENARIO -- PROGRAM [ARGS...]")
    r.add_argument("--names", action="store_true",
                   help="a hosts file of the run's own that names the odd routers (for -x)")
    r.add_argument("-6", dest="ipv6", action="store_true",
                   help="{dst} and the appended destination are the path's IPv6 address")
    r.add_argument("scenario", metavar="SCENARIO", help="a scenario of kvlab list")
    r.add_argument("program", nargs=argparse.REMAINDER, metavar="PROGRAM ARGS",
                   help="the program and its arguments, after --")
    s = command("shell", "a shell in SCENARIO's host namespace; the path goes when it exits")
    s.add_argument("scenario", choices=sorted(CATALOGUE), metavar="SCENARIO", help="a scenario of kvlab list")
    command("steering", "send speed of a bare sendto loop across 1 and 8 routers, RPS off and on")
    p = command("speed", "kovrin's load-block send interval beside a bare sendto loop's, on bottleneck")
    p.add_argument("-6", dest="ipv6", action="store_true", help="probe the path's IPv6 destination")
    p.add_argument("--kovrin", required=True, metavar="PATH", help="the kovrin binary")
    p.add_argument("--runs", type=int, default=5, metavar="N", help="runs of each (default 5)")
    k = command("packets", "run kovrin once across SCENARIO and show its train, one line per packet, "
                           "as router 1 receives it",
                usage="kvlab packets [-h] [-6] [--save FILE] SCENARIO -- KOVRIN [ARGS...]")
    k.add_argument("-6", dest="ipv6", action="store_true", help="the destination is the path's IPv6 address")
    k.add_argument("--save", metavar="FILE", help="also write the capture there (one JSON line per packet)")
    k.add_argument("scenario", metavar="SCENARIO", help="a scenario of kvlab list")
    k.add_argument("program", nargs=argparse.REMAINDER, metavar="KOVRIN ARGS",
                   help="kovrin and its options after -- (the destination as kvlab run places it)")
    t = command("try-all", "build each accuracy scenario, run kovrin -o -t across it once, tear down")
    t.add_argument("--kovrin", required=True, metavar="PATH", help="the kovrin binary")
    t.add_argument("names", nargs="*", metavar="NAME", help="scenarios (default: the accuracy table)")
    c = command("cleanup", "remove the namespaces of lab runs whose process is gone")
    c.add_argument("--all", action="store_true", help="those of every lab run, live ones too")
    a = ap.parse_args()
    if a.cmd in ("run", "packets") and a.program and a.program[0] == "--":
        a.program = a.program[1:]
    if a.cmd != "list" and os.geteuid() != 0:
        print("kvlab: must run as root", file=sys.stderr)
        return 1
    try:
        return {"list": cmd_list, "run": cmd_run, "shell": cmd_shell, "steering": cmd_steering,
                "speed": cmd_speed, "packets": cmd_packets, "try-all": cmd_try_all, "cleanup": cmd_cleanup}[a.cmd](a)
    except (GuardError, LabError) as e:
        print(f"kvlab: {e}", file=sys.stderr)
        return 3
