"""The runner of `kvlab run` (and `kvlab packets`): a program's command line
across a scenario, checked before any namespace exists, and the run itself.

    program_argv(name, scenario, program, family)  the command line to run
    run_forwarding(cmd)                             run it, passing SIGINT and SIGTERM on

The destination goes where `{dst}` (the run's family) or `{dst6}` (always
IPv6) stands, also inside a larger argument (`--to={dst}`); with neither it
is appended, unless the program is a kovrin campaign (`--targets FILE`),
which takes its destinations from its file and refuses an operand.
`{targets}` stands for a targets file of every destination of the scenario
(`targets_text`: a fan-out's many, a chain's one), which kvlab run writes.  The
guard refuses any address in the arguments outside the lab
(guard.check_arguments); for kovrin, the addresses of its targets file too,
and a load packet size (-s) larger than the scenario's shaper passes.
"""

from __future__ import annotations

import os
import signal
import subprocess
import time
from typing import TYPE_CHECKING, Any

from kvlab.fanout import FanoutSpec
from kvlab.guard import GuardError, argument_addresses, check_arguments
from kvlab.pathspec import (DEST_ADDR, DEST_ADDR6, ETH_HEADER, UNREACHABLE_ADDR, UNREACHABLE_ADDR6, LabError,
                            PathSpec, is_lab_address)

if TYPE_CHECKING:
    from kvlab.scenarios import Scenario

PLACEHOLDER = "{dst}"
PLACEHOLDER6 = "{dst6}"
# Where a campaign's targets file of the scenario's destinations goes
# (targets_text; kvlab run writes it for the run and removes it after).
PLACEHOLDER_TARGETS = "{targets}"
# Seconds the program has to finish after the first SIGINT or SIGTERM
# (a kovrin campaign writes the line of the destination it was surveying);
# then it is killed and the path torn down.
STOP_GRACE_S = 5.0

# kovrin's options (prober/cli/settings.cc): the letters that take a value,
# those that do not, and the long options that take one (getopt_long also
# takes a unique prefix of at least four characters, e.g. --targ).
KOVRIN_VALUE_LETTERS = "eilsy"
KOVRIN_FLAG_LETTERS = "coptxdvhf46"
KOVRIN_VALUE_LONG = ("--trains", "--pause", "--min-rate", "--min-conf", "--targets", "--resume", "--link-overhead",
                     "--wait", "--jobs", "--icmp-budget", "--ask-less")


def destination(scenario: Scenario, family: int = 4) -> str:
    """The address a run across the scenario probes (every path has the same
    plan: the destination, or the address nobody routes)."""
    if scenario.target == "unreachable":
        return UNREACHABLE_ADDR6 if family == 6 else UNREACHABLE_ADDR
    return DEST_ADDR6 if family == 6 else DEST_ADDR


def _long_option(arg: str, name: str) -> bool:
    given = arg.partition("=")[0]
    return len(given) >= 4 and name.startswith(given)


def kovrin_options(argv: list[str]) -> dict[str, str]:
    """The value options of a kovrin command line, by their full name (-s,
    --targets, ...; the last one given wins, as kovrin reads them), up to
    its first operand or `--`.  Other programs have none."""
    if not os.path.basename(argv[0]).startswith("kovrin"):
        return {}
    out, i = {}, 1
    while i < len(argv):
        arg = argv[i]
        if arg == "--" or not arg.startswith("-") or arg == "-":
            break
        if arg.startswith("--"):
            name = next((n for n in KOVRIN_VALUE_LONG if _long_option(arg, n)), None)
            if name is not None:
                if "=" in arg:
                    out[name] = arg.partition("=")[2]
                elif i + 1 < len(argv):
                    i += 1
                    out[name] = argv[i]
        else:
            for k, letter in enumerate(arg[1:], start=1):
                if letter in KOVRIN_VALUE_LETTERS:
                    if k + 1 < len(arg):
                        out["-" + letter] = arg[k + 1:]
                    elif i + 1 < len(argv):
                        i += 1
                        out["-" + letter] = argv[i]
                    break
                if letter not in KOVRIN_FLAG_LETTERS:
                    break
        i += 1
    return out


def is_campaign(argv: list[str]) -> bool:
    """Whether argv is a kovrin campaign (--targets FILE: no operand)."""
    return any(_long_option(a, "--targets") for a in argv[1:])


def wants_targets(program: list[str]) -> bool:
    """Whether the program's arguments ask for the scenario's targets file."""
    return any(PLACEHOLDER_TARGETS in a for a in program)


def targets_text(scenario: Scenario, family: int = 4) -> str:
    """A campaign's targets file of every destination of the scenario in the
    run's family: a fan-out's, branches in turn, or the one of a chain."""
    spec = scenario.path
    addrs = spec.destinations(family) if isinstance(spec, FanoutSpec) else [destination(scenario, family)]
    return f"# {scenario.name}: {len(addrs)} destinations\n" + "".join(a + "\n" for a in addrs)


def place_destination(program: list[str], dst: str, dst6: str, targets: str | None = None) -> list[str]:
    """The program's arguments with `{dst}` and `{dst6}` (and `{targets}`,
    the path of the targets file) replaced wherever they stand; with
    neither destination, dst is appended (not to a kovrin campaign)."""
    if targets is None and wants_targets(program):
        raise LabError(f"{PLACEHOLDER_TARGETS} needs the targets file that kvlab run writes")
    argv = [a.replace(PLACEHOLDER6, dst6).replace(PLACEHOLDER, dst) for a in program]
    if targets is not None:
        argv = [a.replace(PLACEHOLDER_TARGETS, targets) for a in argv]
    if not any(PLACEHOLDER in a or PLACEHOLDER6 in a for a in program) and not is_campaign(program):
        argv.append(dst)
    return argv


def shaper_limit(spec: PathSpec | FanoutSpec) -> tuple[int, int] | None:
    """(link, size): the largest IP packet that the path's tightest tbf bucket
    passes, and on which link.  tbf charges a packet its Ethernet frame (IP
    length + ETH_HEADER) and drops, never queues, a frame longer than its
    bucket; None when no link is shaped.  A fan-out's is the tightest of its
    branches' chains (the link as its chain numbers it)."""
    if isinstance(spec, FanoutSpec):
        limits = [lim for b in range(len(spec.branches)) if (lim := shaper_limit(spec.chain(b)))]
        return min(limits, key=lambda lim: (lim[1], lim[0])) if limits else None
    buckets = [(ls.burst, j) for j, ls in spec.links.items() if ls.rate_bit is not None]
    if spec.balance is not None and spec.balance_link.rate_bit is not None:
        buckets.append((spec.balance_link.burst, spec.balance - 1))
    if not buckets:
        return None
    burst, link = min(buckets)
    return link, burst - ETH_HEADER


def check_load_size(name: str, spec: PathSpec | FanoutSpec, argv: list[str]) -> None:
    """Refuse a kovrin run whose load packets (-s) the scenario's shaper would
    drop: the load block would never queue at the bottleneck, and the link
    would read as a fast one."""
    text = kovrin_options(argv).get("-s")
    limit = shaper_limit(spec)
    if text is None or not text.isdigit() or limit is None:
        return
    link, size = limit
    if int(text) > size:
        raise LabError(f"{name}: -s {int(text)} exceeds {size} bytes, what the scenario's shaper passes: tbf on "
                       f"link {link} drops every frame longer than its {size + ETH_HEADER}-byte bucket "
                       f"(IP length + {ETH_HEADER}), so load packets that large would never queue there and "
                       "the link would read as a fast one")


def check_targets_file(argv: list[str]) -> None:
    """The destinations of a kovrin campaign's targets file that are
    addresses must be the lab's (names can only be looked up in the lab's
    own hosts file; `-`, standard input, is not read here)."""
    path = kovrin_options(argv).get("--targets")
    if path is None or path == "-":
        return
    try:
        with open(path, errors="replace") as f:
            lines = f.read(1 << 20).splitlines()
    except OSError as e:
        raise LabError(f"--targets {path}: {e.strerror}") from e
    for number, line in enumerate(lines, start=1):
        for addr in argument_addresses(line.partition("#")[0].strip()):
            if not is_lab_address(addr):
                raise GuardError(f"refusing the address {addr} ({path} line {number}): not an address of the "
                                 "lab; a campaign across the lab surveys its destination (see kvlab list)")


def program_argv(name: str, scenario: Scenario, program: list[str], family: int = 4, targets: str | None = None) -> list[str]:
    """The command line of a run across the scenario: the destination (and
    the path `targets` of its targets file) in place, the program's path
    made absolute, and every check passed (raises GuardError or LabError).
    Nothing here needs a namespace."""
    if not program:
        raise LabError("a program is needed after --")
    argv = place_destination(program, destination(scenario, family), destination(scenario, 6), targets)
    argv[0] = os.path.realpath(argv[0]) if os.path.exists(argv[0]) else argv[0]
    check_arguments(argv)
    check_targets_file(argv)
    check_load_size(name, scenario.path, argv)
    return argv


def exit_status(returncode: int) -> int:
    """A shell's exit status for a child's return code (128 + N when signal N ended it)."""
    return 128 - returncode if returncode < 0 else returncode


def run_forwarding(cmd: list[str], grace: float = STOP_GRACE_S, **popen: Any) -> int:
    """Run cmd in a session of its own, so that a Ctrl-C on the terminal
    reaches only this process, and pass SIGINT and SIGTERM on to it: the
    program stops in its own way (kovrin ends its campaign with a line for
    the destination it was on).  `grace` seconds after the first signal a
    program still running is killed.  Returns the program's exit status;
    the caller's handlers are back when this returns."""
    proc = subprocess.Popen(cmd, start_new_session=True, **popen)
    first: list[float] = []

    def forward(signum, frame):
        if not first:
            first.append(time.monotonic())
        try:
            os.killpg(proc.pid, signum)
        except ProcessLookupError:
            pass

    old = {sig: signal.signal(sig, forward) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        while True:
            try:
                return exit_status(proc.wait(timeout=0.2))
            except subprocess.TimeoutExpired:
                pass
            if first and time.monotonic() - first[0] > grace:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                return exit_status(proc.wait())
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)
