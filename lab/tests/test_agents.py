"""Agents that connect out: kovrin-agent on three vantage hosts, a NATS
server with JetStream, kovrin-queue as the controller, and faults in the
middle of a campaign (as root; Debian's nats-server and openssl, libnats-dev
for the lab's permission client).

The lab (kvlab.agents): the fleet check's three vantage hosts (each the
host of a fan-out of its own, the bottlenecks at each host's own hops and
rates), a server namespace with nats-server (JetStream, file storage, TLS
with a CA made for the run; its configuration written by
deploy/nats/kovrin-nats-config from an agents file), joined to each vantage
host and to the controller's namespace by a link of its own.

* The server's permissions, tried by the lab's own client (no agent
  needed): an agent's user may request items from and acknowledge its own
  consumer, publish on its own results subject and subscribe to its own
  inbox prefix, and nothing else (another agent's consumer, results or
  inbox, the work subjects, the streams' API, reading results).
* The campaign (with --agent and --queue): every destination from every
  agent, TRAINS trains each.  During it an agent started with
  KOVRIN_AGENT_TEST_CRASH_AFTER_PUBLISH=1 kills itself between publishing
  a result and acknowledging it and is started again without it; one agent
  is killed with SIGKILL in the middle of a survey and started again; the
  server is stopped and started again (its streams on file); one agent's
  link to the server is cut for CUT_S seconds, longer than its progress
  acknowledgements' period, its own pings' patience, the server's patience
  with a silent client and the ack wait after which the server hands its
  items out again; an agent with a wrong password is refused (exit 1, one line); an
  agent that names another agent's consumer is refused (exit 1, a
  permissions violation).  At the end kovrin-queue collect gives every
  (vantage, destination) complete exactly once, each bottleneck at the hop
  its path calls for, the same file when collected twice, and
  kovrin-merge --complete accepts it; the results stream holds one message
  per item; the work items handed out more than once are counted from the
  agents' "taken ID (delivery N)" lines.  Then the same campaign is
  submitted again to every agent set up and runs without faults, for its
  time, and a few destinations go to the shared pool, each surveyed once
  by a pool agent; while connected, no agent holds a privilege; with --kovrin it is first run by kovrin itself on each vantage
  host, for the engine's own time.

    sudo /usr/bin/python3 -m pytest lab/tests/test_agents.py --agent build/release/agent/kovrin-agent \
        --queue build/release/agent/kovrin-queue [--kovrin build/release/prober/kovrin] [--agents-out DIR]

--agents-out keeps the collected file, the timeline, every program's log and
a summary of the run in DIR.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path as FsPath

import pytest

from kvlab import agents, fleet, netlab
from kvlab.pathspec import LabError

pytestmark = pytest.mark.lab

MERGE = agents.REPO / "merge" / "kovrin-merge"

TRAINS = 3
# Destinations a branch: 2 branches x ADDRS x 2 families = 32 a vantage
# host.  Each agent surveys one at a time (jobs 1) so that its campaign
# outlasts the faults.
ADDRS = 8
JOBS = 1
CAMPAIGN = "lab1"
CALM = "lab2"                              # the same campaign again, without faults, for its time
POOLED = "lab3"                            # a few destinations to the shared pool
POOLED_TARGETS = 4
CUT_S = 40
CRASHING, KILLED, CUT = 2, 0, 1          # which vantage host meets which fault
CAMPAIGN_TIMEOUT = 300
CRASH_ENV = {"KOVRIN_AGENT_TEST_CRASH_AFTER_PUBLISH": "1"}


@pytest.fixture(scope="module")
def agent_lab(request):
    if not os.access(agents.NATS_SERVER, os.X_OK):
        pytest.skip(f"{agents.NATS_SERVER} is missing (Debian's nats-server)")
    if not os.path.exists("/usr/include/nats/nats.h"):
        pytest.skip("the NATS C client's headers are missing (Debian's libnats-dev)")
    work = FsPath(tempfile.mkdtemp(prefix="kvlab-agents-"))
    work.chmod(0o755)
    lab = netlab.Lab()
    built = None
    try:
        try:
            built = agents.build_agent_lab(lab, work, fleet.vantage_specs(addrs=ADDRS))
        except LabError as e:
            if "ip netns add" in str(e):
                pytest.skip(f"this machine cannot make network namespaces: {e}")
            raise
        built.start_server()
        yield built
    finally:
        if built is not None:
            built.close()
        lab.close()
        out = request.config.getoption("--agents-out")
        if out and built is not None:
            os.makedirs(out, exist_ok=True)
            for log in (work / "logs").iterdir():
                shutil.copy(log, os.path.join(out, log.name))
            shutil.copy(work / "nats-server.conf", os.path.join(out, "nats-server.conf"))
        shutil.rmtree(work, ignore_errors=True)


def test_server_permissions(agent_lab):
    """Each agent's user may do what an agent does with its own work and
    results, and the server refuses it everything else."""
    a = agent_lab
    secrets = a.work / "secrets"
    me, other = "v0", "v1"
    own = {f"pub:$JS.API.CONSUMER.MSG.NEXT.KOVRIN_WORK.agent-{me}", f"pub:$JS.API.CONSUMER.INFO.KOVRIN_WORK.agent-{me}",
           f"pub:$JS.ACK.KOVRIN_WORK.agent-{me}.1.1.1.1.0", f"pub:kovrin.results.{me}.{CAMPAIGN}",
           f"sub:_INBOX_{me}.x"}
    refused = {f"pub:$JS.API.CONSUMER.MSG.NEXT.KOVRIN_WORK.agent-{other}",
               f"pub:$JS.API.CONSUMER.INFO.KOVRIN_WORK.agent-{other}",
               f"pub:$JS.ACK.KOVRIN_WORK.agent-{other}.1.1.1.1.0",
               "pub:$JS.API.CONSUMER.MSG.NEXT.KOVRIN_WORK.pool",           # not a pool agent
               f"pub:kovrin.results.{other}.{CAMPAIGN}",                   # results in another's name
               f"pub:kovrin.work.agent.{me}.{CAMPAIGN}",                   # work submitted
               "pub:$JS.API.STREAM.DELETE.KOVRIN_WORK", "pub:$JS.API.STREAM.PURGE.KOVRIN_RESULTS",
               f"pub:$JS.API.CONSUMER.DURABLE.CREATE.KOVRIN_WORK.agent-{me}",
               "pub:$JS.API.INFO", "pub:$JS.API.STREAM.NAMES",
               f"sub:_INBOX_{other}.>", "sub:_INBOX.>", "sub:kovrin.results.>", "sub:kovrin.work.>",
               "sub:$JS.ACK.>", "sub:>"}
    got = a.permissions(me, str(secrets / f"{me}.pass"), f"_INBOX_{me}", sorted(own) + sorted(refused))
    wrong = [f"{action}: {got.get(action)}" for action in sorted(own) if got.get(action) != "allowed"]
    wrong += [f"{action}: {got.get(action)}" for action in sorted(refused)
              if not (got.get(action) or "").startswith("refused")]
    assert not wrong, "; ".join(wrong)
    controller = a.permissions(agents.CONTROLLER, str(secrets / f"{agents.CONTROLLER}.pass"), "_INBOX",
                               ["pub:kovrin.work.agent.v0.x", "sub:kovrin.results.>", "pub:$JS.API.INFO"])
    assert set(controller.values()) == {"allowed"}, controller
    a.timeline.note("test", f"permissions: {me} allowed {len(own)} actions, refused {len(refused)}; "
                            f"the controller allowed everything tried")


def collect_until(a, campaign: str, path: FsPath, done, pause: float = 1.0) -> list[tuple[str, str, bool]]:
    """kovrin-queue collect of `campaign` into path, again every `pause`
    seconds until done(its lines) holds or CAMPAIGN_TIMEOUT passes; the
    last lines collected."""
    deadline = time.monotonic() + CAMPAIGN_TIMEOUT
    got = []
    while time.monotonic() < deadline:
        c = a.run_queue("collect", "--campaign", campaign, "-o", str(path))
        got = collected_pairs(path)
        if c.returncode == 0 and done(got):
            break
        time.sleep(pause)
    return got


def collected_pairs(path: FsPath) -> list[tuple[str, str, bool]]:
    out = []
    if path.exists():
        for line in path.read_text().splitlines():
            try:
                d = json.loads(line)
            except ValueError:
                continue
            out.append((d.get("vantage"), d.get("target"), d.get("complete") is True))
    return out


def test_campaign_with_faults(agent_lab, request):
    a = agent_lab
    a.agent = request.config.getoption("--agent")
    a.queue = request.config.getoption("--queue")
    if not a.agent or not a.queue:
        pytest.skip("no --agent and --queue: the campaign needs kovrin-agent and kovrin-queue")
    a.agent, a.queue = os.path.realpath(a.agent), os.path.realpath(a.queue)
    names = [v.name for v in a.vantages]
    targets = a.vantages[0].targets()
    assert all(v.targets() == targets for v in a.vantages)
    (a.work / "targets.txt").write_text("# the agents check's destinations\n" + "".join(t + "\n" for t in targets))
    out = request.config.getoption("--agents-out")
    summary = [f"agents: {len(names)} vantage hosts {', '.join(names)} (kvlab.fleet.vantage_specs, {ADDRS} "
               f"addresses a branch); {len(targets)} destinations each (IPv4 and IPv6), {TRAINS} trains, jobs {JOBS}; "
               f"nats-server {agents.server_url()} with TLS (a CA made for the run), JetStream on file, users "
               f"from deploy/nats/kovrin-nats-config"]

    # The engine alone, for comparison: the same campaign by kovrin on each
    # vantage host at once.
    kovrin = request.config.getoption("--kovrin")
    if kovrin:
        t = time.monotonic()
        procs = [subprocess.Popen(a.lab.sender_command(v.ns, [os.path.realpath(kovrin), "--trains", str(TRAINS), "-o",
                                                              "--icmp-budget", "off", "--jobs", str(JOBS), "--targets",
                                                              str(a.work / "targets.txt")], dst=targets),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for v in a.vantages]
        codes = [p.wait(timeout=CAMPAIGN_TIMEOUT) for p in procs]
        summary.append(f"kovrin alone: the same campaign on the three hosts at once in {time.monotonic() - t:.1f} s "
                       f"(exit {codes})")

    setup = a.run_queue("setup", "--agents", ",".join(names))
    assert setup.returncode == 0, setup.stderr
    again = a.run_queue("setup", "--agents", ",".join(names))
    assert again.returncode == 0, f"setup a second time: {again.stderr}"

    # The agents, the crashing one with its test hook.
    runs = {v.name: a.start_agent(v, env=CRASH_ENV if i == CRASHING else None) for i, v in enumerate(a.vantages)}
    for name, r in runs.items():
        assert a.wait_for(r, r"^kovrin-agent: connected to ", 30) is not None, \
            f"{r.label} did not connect: {r.texts()[-5:]}"
    # Connected, and holding no privilege: the user of its configuration,
    # no capability left.
    for name, r in runs.items():
        status = dict(line.split(":", 1) for line in FsPath(f"/proc/{r.proc.pid}/status").read_text().splitlines()
                      if ":" in line)
        uids = status["Uid"].split()
        caps = {k: int(status[k], 16) for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
        assert "0" not in uids and not any(caps.values()), f"{r.label}: Uid {uids}, capabilities {caps}"

    t = time.monotonic()
    submit = a.run_queue("submit", "--campaign", CAMPAIGN, "--targets", str(a.work / "targets.txt"),
                         "--agents", ",".join(names), "--", "--trains", str(TRAINS), "-o")
    submit_s = time.monotonic() - t
    assert submit.returncode == 0, submit.stderr
    t_submit = a.timeline.note("test", f"submitted {len(targets) * len(names)} items in {submit_s:.2f} s")

    # The refusals, beside the campaign.
    refusals = {}

    def refuse():
        v0, v1 = a.vantages[0], a.vantages[1]
        wrong = a.write_agent_config(v0, "wrong-password.yml", password_file=str(a.work / "secrets" / "wrong.pass"))
        refusals["wrong password"] = a.run_agent_once(v0, wrong, "v0-wrong-password", timeout=30)
        # Agent v1's name (its consumer, its inbox) with v0's credentials.
        other = a.write_agent_config(v1, "other-consumer.yml", user=v0.name,
                                     password_file=str(a.work / "secrets" / f"{v0.name}.pass"))
        refusals["other consumer"] = a.run_agent_once(v1, other, "v1-as-user-v0", timeout=30)

    log_before_refusals = len(a.server_log())
    refuser = threading.Thread(target=refuse)
    refuser.start()

    vc, vk, vx = a.vantages[CRASHING], a.vantages[KILLED], a.vantages[CUT]
    # 1. The crash between publish and acknowledgement.
    crashed = runs[vc.name]
    code = crashed.wait(timeout=120)
    assert code == -signal.SIGKILL, f"{crashed.label} with the crash hook: {agents.stop_signal_name(code)}"
    crash_ids = list(agents.item_events(crashed.texts(), "published"))
    assert len(crash_ids) == 1 and not agents.item_events(crashed.texts(), "done"), crashed.texts()[-5:]
    a.timeline.note("test", f"{crashed.label} killed itself after publishing {crash_ids[0]}")
    runs[vc.name] = a.start_agent(vc)

    # 2. SIGKILL in the middle of a survey, once the agent has finished two.
    victim = runs[vk.name]
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        texts = victim.texts()
        if len(agents.item_events(texts, "done")) >= 2 and agents.open_items(texts):
            break
        time.sleep(0.05)
    held = agents.open_items(victim.texts())
    assert held, f"{victim.label} had no survey in hand: {victim.texts()[-5:]}"
    os.kill(victim.proc.pid, signal.SIGKILL)
    a.timeline.note("test", f"{victim.label} killed (SIGKILL) while surveying {', '.join(held)}")
    killed_ids = held
    assert victim.wait(timeout=10) == -signal.SIGKILL
    time.sleep(1)
    runs[vk.name] = a.start_agent(vk)

    # 3. The server stopped and started again.
    time.sleep(2)
    stopped_at = a.timeline.now()
    code = a.stop_server()
    server_stop = f"exit {code}"
    time.sleep(3)
    a.start_server()
    for name, r in runs.items():
        if r.proc.poll() is None and a.wait_for(r, r"^kovrin-agent: (reconnected|connected) to ", 30,
                                                after=stopped_at) is None:
            pytest.fail(f"{r.label} did not come back after the server's restart: {r.texts()[-5:]}")

    # 4. An agent's network cut for longer than its progress acknowledgements'
    # period, its pings, the server's patience and the ack wait.
    cut_run = runs[vx.name]
    held_at_cut = agents.open_items(cut_run.texts())
    cut_at = a.timeline.now()
    a.cut(vx)
    time.sleep(CUT_S)
    a.restore(vx)
    back = a.wait_for(cut_run, r"^kovrin-agent: (reconnected|connected) to ", 60, after=cut_at)
    assert back is not None, f"{cut_run.label} did not come back after its link did: {cut_run.texts()[-5:]}"
    refuser.join(timeout=90)

    # The campaign's end: every item collected.
    collected = a.work / "collected.jsonl"
    want = {(v, tgt) for v in names for tgt in targets}
    got = collect_until(a, CAMPAIGN, collected, lambda got: {(v, tgt) for v, tgt, done in got if done} == want,
                        pause=3)
    published = [(t, r.label, text) for v in a.vantages for r in v.runs for t, text in r.lines
                 if text.startswith("kovrin-agent: published ")]
    last_result = max(t for t, _, _ in published)
    a.timeline.note("test", f"every item collected; the last result was published at {last_result:.1f} s")

    # Collected twice: the same file; once a (vantage, destination), complete.
    t = time.monotonic()
    again = a.run_queue("collect", "--campaign", CAMPAIGN, "-o", str(a.work / "collected-again.jsonl"))
    collect_s = time.monotonic() - t
    assert again.returncode == 0, again.stderr
    assert (a.work / "collected-again.jsonl").read_bytes() == collected.read_bytes(), "collecting twice differs"
    keys = [(v, tgt) for v, tgt, _ in got]
    assert sorted(keys) == sorted(want) and all(done for _, _, done in got), \
        f"collected {len(keys)} lines, {len(set(keys))} pairs of {len(want)}; incomplete: " \
        f"{[k for k in want if k not in set(keys)][:6]}"

    # Each bottleneck at its expected hop.
    rows = [json.loads(line) for line in collected.read_text().splitlines()]
    wrong = []
    for d in rows:
        spec = a.vantages[names.index(d["vantage"])].spec
        want_hop = spec.expect(spec.branch_of(d["target"])).choke_hop
        if agents.hop_of(d) != want_hop:
            wrong.append(f"{d['vantage']} {d['target']}: hop {agents.hop_of(d)}, expected {want_hop}")
    assert not wrong, "; ".join(wrong)

    m = subprocess.run([str(MERGE), "--complete", "--targets", str(a.work / "targets.txt"), "--vantages",
                        ",".join(names), "-o", str(a.work / "merged.jsonl"), str(collected)],
                       capture_output=True, text=True, timeout=60)
    assert m.returncode == 0, m.stderr

    # The results stream: one message per item, however many times published.
    streams = a.streams()
    results = streams.get("KOVRIN_RESULTS", {}).get("messages")
    assert results == len(want), f"the results stream holds {results} messages for {len(want)} items"

    # What the agents said.
    all_lines = [text for v in a.vantages for r in v.runs for text in r.texts()]
    deliveries = agents.item_deliveries(all_lines)
    again_items = {i: max(d) for i, d in deliveries.items() if max(d) > 1}
    publishes = agents.item_events(all_lines, "published")
    assert publishes.get(crash_ids[0], 0) >= 2, f"{crash_ids[0]} published {publishes.get(crash_ids[0])} times"
    for i in killed_ids:
        assert max(deliveries.get(i, [0])) >= 2, f"{i}, killed in the middle, was not handed out again"

    violations = sorted(set(re.findall(r'(Publish|Subscription) Violation - User "v0", Subject "([^"]+)"',
                                       a.server_log()[log_before_refusals:])))

    # The same campaign again, with no fault in its way, to every agent set
    # up: its time from submit to the last result.
    t_calm = a.timeline.note("test", f"{CALM}: the same campaign submitted, no faults")
    calm = a.run_queue("submit", "--campaign", CALM, "--targets", str(a.work / "targets.txt"), "--all-agents",
                       "--", "--trains", str(TRAINS), "-o")
    assert calm.returncode == 0, calm.stderr
    calm_got = collect_until(a, CALM, a.work / "calm.jsonl",
                             lambda got: {(v, tgt) for v, tgt, done in got if done} == want)
    assert sorted((v, tgt) for v, tgt, _ in calm_got) == sorted(want), f"{CALM}: {len(calm_got)} lines"
    calm_last = max(t for v in a.vantages for r in v.runs for t, text in r.lines
                    if text.startswith(f"kovrin-agent: done {CALM}/"))
    a.timeline.note("test", f"{CALM}: every item collected; the last result at {calm_last:.1f} s")

    # A few destinations to the shared pool: each surveyed once, by a pool
    # agent (v0 is none).
    pooled_targets = targets[:POOLED_TARGETS]
    (a.work / "pooled.txt").write_text("".join(t + "\n" for t in pooled_targets))
    pooled = a.run_queue("submit", "--campaign", POOLED, "--targets", str(a.work / "pooled.txt"), "--pool",
                         "--", "--trains", str(TRAINS), "-o")
    assert pooled.returncode == 0, pooled.stderr
    pool_got = collect_until(a, POOLED, a.work / "pooled.jsonl",
                             lambda got: sorted(tgt for _, tgt, done in got if done) == sorted(pooled_targets))
    assert sorted(tgt for _, tgt, done in pool_got if done) == sorted(pooled_targets), f"{POOLED}: {pool_got}"
    assert all(v in agents.POOL_AGENTS for v, _, _ in pool_got), f"{POOLED}: surveyed by {pool_got}"
    pool_by = sorted({v for v, _, _ in pool_got})
    a.timeline.note("test", f"{POOLED}: {len(pooled_targets)} destinations to the pool, surveyed by {pool_by}")

    # The agents stop on SIGTERM with nothing in hand.
    stops = {}
    for name, r in runs.items():
        r.proc.terminate()
        stops[name] = r.wait(timeout=20)
    assert all(code == 0 for code in stops.values()), stops

    progress = a.run_queue("progress", "--campaign", CAMPAIGN)
    summary += [
        f"submit: {len(want)} items in {submit_s:.2f} s ({len(want) / submit_s:.0f} items/s); "
        f"collect: {len(rows)} lines in {collect_s:.2f} s ({len(rows) / collect_s:.0f} lines/s)",
        f"campaign: submitted at {t_submit:.1f} s, the last result at {last_result:.1f} s: "
        f"{last_result - t_submit:.1f} s from submit to the last result",
        f"the same campaign again without faults ({CALM}): {calm_last - t_calm:.1f} s from submit to the last result",
        f"the pool ({POOLED}): {len(pooled_targets)} destinations, each surveyed once, by {', '.join(pool_by)}; "
        f"agents connected as users other than root with no capability left",
        f"faults: {vc.name} killed itself after publishing {crash_ids[0]} (published {publishes[crash_ids[0]]} times, "
        f"stored once); {vk.name} SIGKILLed while surveying {', '.join(killed_ids)}; the server stopped ({server_stop}) "
        f"and started again; {vx.name}'s link cut for {CUT_S} s holding {', '.join(held_at_cut) or 'nothing'} "
        f"(connected again {back - cut_at:.1f} s after the cut began)",
        "refused: " + "; ".join(f"{what}: {refusal_said(proc)}" for what, proc in refusals.items())
        + "; the server's log: " + ", ".join(f"{kind} {subject}" for kind, subject in violations),
        f"collected: {len(rows)} lines, every vantage x destination complete once, the same when collected again, "
        f"each bottleneck at its expected hop; kovrin-merge --complete exit 0; KOVRIN_RESULTS holds {results} "
        f"messages; {len(publishes)} items published {sum(publishes.values())} times",
        f"handed out more than once: {len(again_items)} of {len(want)} items"
        + (": " + ", ".join(f"{i} ({n} deliveries)" for i, n in sorted(again_items.items())) if again_items else ""),
        f"agents stopped with SIGTERM: {stops}",
        "progress: " + " | ".join(progress.stdout.strip().splitlines()[:8]),
    ]
    if out:
        os.makedirs(out, exist_ok=True)
        for name in ("collected.jsonl", "merged.jsonl", "targets.txt", "agents.yml"):
            shutil.copy(a.work / name, os.path.join(out, name))
        with open(os.path.join(out, "timeline.txt"), "w") as f:
            f.write(timeline_text(a.timeline))
        with open(os.path.join(out, "summary.txt"), "w") as f:
            f.write("".join(line + "\n" for line in summary))
    print("\n".join(summary))

    # The refusals: one line naming the server's refusal, exit 1.
    for what, proc in refusals.items():
        assert proc.returncode == 1 and proc.stderr.strip(), f"{what}: {refusal_said(proc)}"
    assert re.search(r"[Aa]uthori[sz]ation [Vv]iolation", refusals["wrong password"].stderr), \
        refusal_said(refusals["wrong password"])
    assert re.search(r"[Pp]ermissions? [Vv]iolation", refusals["other consumer"].stderr), \
        refusal_said(refusals["other consumer"])


def refusal_said(proc: subprocess.CompletedProcess) -> str:
    """A refused agent's end: its exit and its first and last lines."""
    lines = [line for line in proc.stderr.splitlines() if line.strip()]
    said = lines if len(lines) <= 3 else lines[:2] + [f"... ({len(lines) - 3} more lines)", lines[-1]]
    end = "still running after its time, killed" if proc.returncode is None else f"exit {proc.returncode}"
    return f"{end}: " + " / ".join(said)


ROUTINE = re.compile(r"^kovrin-agent: (taken \S+ \(delivery 1\)|published \S+|done \S+)$")


def timeline_text(timeline: agents.Timeline) -> str:
    """The check's notes and the agents' lines by time; an agent's routine
    lines (a first delivery taken, published, done) are counted, not
    listed, between two other entries."""
    out, quiet = [], {}

    def flush():
        if quiet:
            out.append("           " + "; ".join(f"{who}: {n} routine lines" for who, n in sorted(quiet.items())))
            quiet.clear()

    for t, who, text in timeline.lines():
        if who != "test" and ROUTINE.match(text):
            quiet[who] = quiet.get(who, 0) + 1
            continue
        flush()
        out.append(f"{t:8.1f} s  {who:6} {text}")
    flush()
    return "\n".join(out) + "\n"
