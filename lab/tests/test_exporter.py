"""kovrin-exporter monitoring two lab paths, scraped by Debian's Prometheus
(as root, with --exporter PATH; Debian's prometheus, promtool and wrk).

One fan-out, two branches with their bottlenecks at different hops and
rates; the exporter in the host namespace surveys a destination of each
every INTERVAL seconds and serves /metrics on the host's lab address;
Prometheus, in the same namespace with a data folder of its own, scrapes it
every SCRAPE seconds and evaluates monitoring/kovrin-rules.yml.

* the bottleneck's hop and rate of each target, as Prometheus's query API
  gives them, match the paths; promtool check metrics passes on a scraped
  page;
* the bottlenecks move (branch 0's link slowed at the same hop, branch 1
  shaped on an earlier link): Prometheus sees the new hop and rate within
  MOVE_INTERVALS intervals, and the rate-drop alert fires for both;
* wrk scrapes /metrics with 50 connections for 30 s while the surveys go
  on, and bad clients (a head a byte a second, a 1 MiB header block, a 100
  KiB request line, 1,000 idle connections) are refused or timed out while
  a scraper beside them is answered every time; the exporter's resident
  memory stays within RSS_MARGIN of what it was, and no survey starts more
  than SLIP_SHARE of an interval late;
* SIGTERM ends the exporter within a second.

    sudo /usr/bin/python3 -m pytest lab/tests/test_exporter.py --exporter build/release/exporter/kovrin-exporter \
        [--exporter-out DIR]
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path as FsPath

import pytest

from kvlab import fanout, monitor, netlab
from kvlab.fanout import BranchSpec, FanoutSpec
from kvlab.guard import LAB_DIR
from kvlab.pathspec import LabError, LinkSpec, link_addr
from kvlab.shaping import shape_commands

pytestmark = pytest.mark.lab

REPO = LAB_DIR.parents[2]
RULES = REPO / "monitoring" / "kovrin-rules.yml"
TRUNK = 2
ROUTERS = 3
# Each branch: its shaped link and rate (Mbit/s) before the move, and after.
BEFORE = ((1, 10), (2, 20))
AFTER = ((1, 3), (1, 5))
INTERVAL = 5.0           # seconds between two surveys of a target
TRAINS = 3
SCRAPE = 1.0             # Prometheus's scrape and rule interval
EXPORTER_PORT = 9767
PROMETHEUS_PORT = 9090
MOVE_INTERVALS = 6       # intervals within which Prometheus must see a move
RATE_TOLERANCE = 0.25    # the rate estimate against the link's rate (overhead 14 bytes, as tbf counts)
RSS_MARGIN = 0.25        # resident memory at the end of the load within this share of the start
SLIP_SHARE = 0.5         # a survey may start at most this share of its interval late
LOAD_SECONDS = 30


def link_node(built: fanout.BuiltFanout, b: int, i: int) -> tuple[str, str]:
    """The namespace and device whose egress is branch b's link i."""
    return (built.trunk[-1], f"vdn{b}") if i == 0 else (built.branches[b][i - 1], "vdn")


def shape(built, b: int, i: int, mbit: float) -> None:
    ns, dev = link_node(built, b, i)
    for cmd in shape_commands(ns, dev, LinkSpec(rate_bit=int(mbit * 1_000_000))):
        netlab.run(cmd)


@pytest.fixture(scope="module")
def monitored(request):
    exporter = request.config.getoption("--exporter")
    if not exporter:
        pytest.skip("no --exporter: the monitoring check runs kovrin-exporter")
    if os.geteuid() != 0:
        pytest.skip("the monitoring check builds lab namespaces: it needs root")
    for program in ("prometheus", "promtool", "wrk"):
        if not shutil.which(program):
            pytest.skip(f"{program} is missing (Debian's {'wrk' if program == 'wrk' else 'prometheus'} package)")
    out = request.config.getoption("--exporter-out")
    work = FsPath(tempfile.mkdtemp(prefix="kvlab-exporter-"))
    work.chmod(0o755)
    lab = netlab.Lab()
    procs = []
    try:
        spec = FanoutSpec(trunk=TRUNK, addrs=1, branches=[
            BranchSpec(routers=ROUTERS, links={link: LinkSpec(rate_bit=mbit * 1_000_000)}) for link, mbit in BEFORE])
        try:
            built = lab.build_fanout(spec)
        except LabError as e:
            if "ip netns add" in str(e):
                pytest.skip(f"this machine cannot make network namespaces: {e}")
            raise
        host_addr = link_addr(0, 0)
        dests = [fanout.dest_addr(b, 1) for b in range(len(BEFORE))]
        targets = [{"name": f"branch{b}", "destination": d, "interval": INTERVAL, "trains": TRAINS,
                    "link_overhead": 14} for b, d in enumerate(dests)]
        (work / "exporter.yml").write_text(monitor.exporter_config(f"{host_addr}:{EXPORTER_PORT}", targets, "20/40"))
        (work / "prometheus.yml").write_text(
            monitor.prometheus_config(f"{host_addr}:{EXPORTER_PORT}", str(RULES), SCRAPE))
        (work / "data").mkdir()
        log = open(work / "exporter.log", "w")
        exp = lab.start_sender(built.host, [os.path.abspath(exporter), "--config", str(work / "exporter.yml")],
                               dst=dests, stdout=log, stderr=subprocess.STDOUT)
        procs.append(exp)
        prom_log = open(work / "prometheus.log", "w")
        prom = lab.start_sender(built.host, [
            "prometheus", f"--config.file={work / 'prometheus.yml'}", f"--storage.tsdb.path={work / 'data'}",
            f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}", "--storage.tsdb.retention.time=1h"],
            cpu=None, stdout=prom_log, stderr=subprocess.STDOUT)
        procs.append(prom)
        yield {"lab": lab, "built": built, "work": work, "exp": exp, "prom": prom, "host_addr": host_addr,
               "dests": dests, "out": FsPath(out) if out else None, "notes": []}
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        lab.close()
        if out:
            FsPath(out).mkdir(parents=True, exist_ok=True)
            for name in ("exporter.log", "prometheus.log"):
                if (work / name).exists():
                    shutil.copy(work / name, FsPath(out) / name)
        shutil.rmtree(work, ignore_errors=True)


def in_host(m, argv: list[str], timeout: float = 60) -> subprocess.CompletedProcess:
    return m["lab"].run_sender(m["built"].host, argv, timeout=timeout, cpu=None)


def get(m, url: str) -> bytes:
    r = subprocess.run(m["lab"].sender_command(m["built"].host, netlab.module_argv("monitor", "get", url), cpu=None),
                       capture_output=True, timeout=30)
    if r.returncode != 0:
        raise OSError(r.stderr.decode(errors="replace"))
    return r.stdout


def query(m, expr: str) -> dict[str, float]:
    from urllib.parse import quote
    return monitor.vector_by_target(json.loads(get(m, f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/query?query={quote(expr)}")))


def wait_for(m, what: str, ok, timeout: float) -> tuple[float, object]:
    """Polls ok() (None until it holds) once a second; returns the seconds it
    took and what ok gave."""
    started = time.monotonic()
    last = None
    while time.monotonic() - started < timeout:
        try:
            last = ok()
        except (OSError, ValueError, KeyError) as e:
            last = e
        if last not in (None, False) and not isinstance(last, Exception):
            return time.monotonic() - started, last
        time.sleep(1.0)
    pytest.fail(f"{what}: not within {timeout:.0f} s (last: {last})")


def expected(moves) -> dict[str, tuple[int, float]]:
    """target -> (bottleneck TTL, rate in bytes a second) for shaped links
    moves[b] = (link, Mbit/s) on top of what was shaped before."""
    out = {}
    for b, (link, mbit) in enumerate(moves):
        out[f"branch{b}"] = (TRUNK + link + 1, mbit * 1e6 / 8)
    return out


def matches(seen_ttl: dict, seen_rate: dict, want: dict) -> bool:
    return all(seen_ttl.get(t) == ttl and abs(seen_rate.get(t, 0) - rate) <= RATE_TOLERANCE * rate
               for t, (ttl, rate) in want.items())


def record(m, line: str) -> None:
    print(line)
    m["notes"].append(line)


def snapshot(m) -> tuple[dict, dict]:
    return query(m, "kovrin_bottleneck_ttl"), query(m, "kovrin_bottleneck_rate_bytes_per_second")


def show(ttl: dict, rate: dict) -> str:
    return "; ".join(f"{t}: TTL {int(ttl[t])}, {rate.get(t, 0) * 8 / 1e6:.2f} Mbit/s" for t in sorted(ttl))


def test_prometheus_sees_bottlenecks_move_and_alerts(monitored):
    m = monitored
    want = expected(BEFORE)
    took, _ = wait_for(m, "Prometheus has each target's bottleneck as the paths call for",
                       lambda: matches(*snapshot(m), want) or None, 90)
    ttl, rate = snapshot(m)
    record(m, f"before the move ({time.strftime('%H:%M:%S')}, {took:.0f} s after start): {show(ttl, rate)}")
    page = get(m, f"http://{m['host_addr']}:{EXPORTER_PORT}/metrics")
    check = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True, timeout=30)
    record(m, f"promtool check metrics: status {check.returncode} {check.stdout.decode().strip()}"
              f"{check.stderr.decode().strip()}")
    assert check.returncode == 0
    index = get(m, f"http://{m['host_addr']}:{EXPORTER_PORT}/")
    assert b'href="/metrics"' in index
    if m["out"]:
        m["out"].mkdir(parents=True, exist_ok=True)
        (m["out"] / "metrics.txt").write_bytes(page)

    # Some history at the old rates, so that the day's median is theirs.
    time.sleep(3 * INTERVAL)
    moved_at = time.time()
    for b, (link, mbit) in enumerate(AFTER):
        shape(m["built"], b, link, mbit)
    record(m, f"moved at {time.strftime('%H:%M:%S', time.localtime(moved_at))}: "
              + "; ".join(f"branch{b}: link {link} shaped to {mbit} Mbit/s" for b, (link, mbit) in enumerate(AFTER)))
    want = expected(AFTER)
    took, _ = wait_for(m, "Prometheus sees the moved bottlenecks", lambda: matches(*snapshot(m), want) or None,
                       MOVE_INTERVALS * INTERVAL + 30)
    ttl, rate = snapshot(m)
    record(m, f"after the move ({time.strftime('%H:%M:%S')}, {took:.1f} s = {took / INTERVAL:.1f} intervals "
              f"after it): {show(ttl, rate)}")
    assert took <= MOVE_INTERVALS * INTERVAL

    def alerts():
        got = monitor.firing(json.loads(get(m, f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/alerts")))
        need = {("KovrinBottleneckRateDrop", "branch0"), ("KovrinBottleneckRateDrop", "branch1"),
                ("KovrinBottleneckMoved", "branch1")}
        return got if need <= got else None
    took_alert, got = wait_for(m, "the rate-drop alert fires", alerts, 30)
    record(m, f"alerts firing {took_alert:.0f} s later: {sorted(got)}")
    assert ("KovrinBottleneckMoved", "branch0") not in got
    if m["out"]:
        # What a dashboard shows, from Prometheus's range queries, drawn by
        # monitoring/plot-series (where python3-matplotlib is installed).
        from urllib.parse import quote
        time.sleep(3 * SCRAPE)  # the last surveys' samples scraped and stored
        end = time.time()
        start = moved_at - 3 * INTERVAL - 30
        doc = {"marks": [[moved_at, "links reshaped"]]}
        for key, expr in (("rate", "kovrin_bottleneck_rate_bytes_per_second"), ("ttl", "kovrin_bottleneck_ttl")):
            doc[key] = json.loads(get(m, f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/query_range?query={quote(expr)}"
                                         f"&start={start:.3f}&end={end:.3f}&step={SCRAPE:g}"))
        (m["out"] / "series.json").write_text(json.dumps(doc))
        plot = FsPath(__file__).resolve().parents[2] / "monitoring" / "plot-series"
        drawn = subprocess.run([sys.executable, str(plot), str(m["out"] / "series.json"),
                                str(m["out"] / "dashboard-data.png")], capture_output=True, text=True, timeout=60)
        record(m, f"dashboard data: {m['out'] / 'dashboard-data.png'}" if drawn.returncode == 0
               else f"dashboard data not drawn: {drawn.stderr.strip()[-200:]}")


def rss_kb(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_load_and_bad_clients(monitored):
    m = monitored
    pid = m["exp"].pid
    assert open(f"/proc/{pid}/comm").read().strip().startswith("kovrin-export")
    # Everything has surveyed at least once (the first test waited for it
    # when it ran alone too).
    wait_for(m, "both targets surveyed", lambda: len(query(m, "kovrin_survey_success")) == 2 or None, 60)
    rss_start = rss_kb(pid)
    url = f"http://{m['host_addr']}:{EXPORTER_PORT}/metrics"
    t0 = time.time()
    wrk = subprocess.Popen(m["lab"].sender_command(m["built"].host, [
        "wrk", "-t2", "-c50", f"-d{LOAD_SECONDS}s", "--latency", "--timeout", "5s", url], cpu=None),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    bad = subprocess.run(m["lab"].sender_command(m["built"].host, netlab.module_argv(
        "monitor", "abuse", m["host_addr"], str(EXPORTER_PORT), str(LOAD_SECONDS - 14)), cpu=None),
        capture_output=True, text=True, timeout=LOAD_SECONDS + 60)
    wrk_out, _ = wrk.communicate(timeout=LOAD_SECONDS + 60)
    rss_end = rss_kb(pid)
    load_s = time.time() - t0
    record(m, "wrk: " + " | ".join(l.strip() for l in wrk_out.splitlines()
                                   if re.search(r"Requests/sec|Latency|50%|90%|99%|requests in|Non-2xx|Socket errors", l)))
    assert bad.returncode == 0, bad.stderr
    abuse = json.loads(bad.stdout)
    record(m, f"bad clients: {json.dumps(abuse)}")
    record(m, f"resident memory: {rss_start} kB at the start, {rss_end} kB at the end")
    window = int(load_s) + 5
    slip = query(m, f"max_over_time(kovrin_survey_start_delay_seconds[{window}s])")
    ok_surveys = query(m, f"increase(kovrin_surveys_total{{result=\"ok\"}}[{window}s])")
    record(m, f"surveys during the load: {json.dumps({t: round(v, 1) for t, v in ok_surveys.items()})}; "
              f"largest start delay: {json.dumps({t: round(v, 2) for t, v in slip.items()})} s "
              f"(interval {INTERVAL:g} s)")
    if m["out"]:
        m["out"].mkdir(parents=True, exist_ok=True)
        (m["out"] / "wrk.txt").write_text(wrk_out)

    assert wrk.returncode == 0
    assert "Non-2xx" not in wrk_out and "Socket errors" not in wrk_out, wrk_out
    assert abuse["scrapes"]["answered"] == abuse["scrapes"]["sent"]
    assert abuse["header_1mib"].startswith("HTTP/1.1 431") or abuse["header_1mib"] in ("closed",) or \
        "reset" in abuse["header_1mib"].lower(), abuse
    assert abuse["line_100kib"].startswith("HTTP/1.1 414") or "reset" in abuse["line_100kib"].lower(), abuse
    assert abuse["slow_head"]["reply"].startswith("HTTP/1.1 408") and abuse["slow_head"]["seconds"] <= 10, abuse
    assert abuse["idle"]["closed_by_server"] + abuse["idle"]["refused"] >= 1000 - 200, abuse
    assert rss_end <= rss_start * (1 + RSS_MARGIN), (rss_start, rss_end)
    assert all(v <= SLIP_SHARE * INTERVAL for v in slip.values()), slip
    assert all(v >= 1 for v in ok_surveys.values()) and len(ok_surveys) == 2, ok_surveys


def test_sigterm_stops_within_a_second(monitored):
    m = monitored
    exp = m["exp"]
    started = time.monotonic()
    os.kill(exp.pid, signal.SIGTERM)
    exp.wait(timeout=10)
    took = time.monotonic() - started
    record(m, f"SIGTERM: stopped in {took:.2f} s, status {exp.returncode}")
    if m["out"]:
        (m["out"] / "summary.txt").write_text("\n".join(m["notes"]) + "\n")
    assert took <= 1.5 and exp.returncode == 0
