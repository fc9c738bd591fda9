"""kovrin-exporter monitoring two lab paths, scraped by Debian's Prometheus
(as root, with --exporter PATH; Debian's prometheus, promtool, wrk and
openssl).

One fan-out, two branches with their bottlenecks at different hops and
rates; the exporter in the host namespace surveys a destination of each
every INTERVAL seconds and serves /metrics on the host's lab address over
HTTPS with a password (--web-config: a certificate for that address made
here with openssl, a bcrypt hash of a password made here); Prometheus, in
the same namespace with a data folder of its own, scrapes it every SCRAPE
seconds (scheme https, the certificate as its CA, basic_auth) and
evaluates monitoring/kovrin-rules.yml.

* --check-config approves the configuration and the web configuration;
  Prometheus's target is "up" over https with the password;
* the bottleneck's hop and rate of each target, as Prometheus's query API
  gives them, match the paths; promtool check metrics passes on a scraped
  page;
* the bottlenecks move (branch 0's link slowed at the same hop, branch 1
  shaped on an earlier link): Prometheus sees the new hop and rate within
  MOVE_INTERVALS intervals, and the rate-drop alert fires for both;
* wrk scrapes /metrics with 50 connections for 30 s while the surveys go
  on, and bad clients (no password, a wrong one, a head a byte a second, a
  1 MiB header block, a 100 KiB request line, 1,000 idle connections) are
  refused or closed while a scraper beside them is answered every time;
  the exporter's resident memory grows by at most CONNECTION_KB for each
  connection it may hold (memory the allocator keeps once the connections
  of the peak have closed), a second, shorter round of the same load grows
  it by at most LEAK_KB (memory freed by the first round is reused, so a
  leak shows there), and no survey starts more than SLIP_SHARE of an
  interval late;
* PIPELINERS connections (as many as the exporter holds), each pipelining
  PIPELINED GETs and never reading, opened again whenever the exporter
  closes one, for PIPELINE_SECONDS: the exporter's resident memory peaks
  within PIPELINE_RSS_KB of what it was, and a scraper beside them is
  answered (PIPELINE_SCRAPES_SHARE of its scrapes at least);
* SIGTERM ends the exporter within a second.

A binary without --web-config (an older exporter) is run over plain HTTP
without a password, so that the bad clients can be tried against it; the
TLS check then fails.

    sudo /usr/bin/python3 -m pytest lab/tests/test_exporter.py --exporter build/release/exporter/kovrin-exporter \
        [--exporter-out DIR]
"""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings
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
CONNECTIONS_HELD = 128 + 16   # the exporter's max_connections and those cut but not yet closed
CONNECTION_KB = 64       # a connection's request memory (16 KiB) and its TLS session's buffers
LEAK_KB = 1536           # growth allowed across the second round (some 300,000 requests: 5 bytes each)
LEAK_ROUND_SECONDS = 10
SLIP_SHARE = 0.5         # a survey may start at most this share of its interval late
LOAD_SECONDS = 30
SLOW_HEAD_BOUND = 17     # seconds: the exporter cuts a head not whole within 15 s of its connection
PIPELINERS = 128         # the exporter's max_connections
PIPELINED = 2000
PIPELINE_SECONDS = 20
PIPELINE_RSS_KB = 32 << 10
PIPELINE_SCRAPES_SHARE = 0.9   # of the scrapes beside the pipeliners answered
USER = "prometheus"
PASSWORD = "lab-scrape-password"


def bcrypt(password: str) -> str:
    """A bcrypt hash of cost 10 (libxcrypt, through Python's crypt)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))


def make_certificate(work: FsPath, addr: str) -> tuple[FsPath, FsPath]:
    """A self-signed certificate for the address and its key (openssl)."""
    cert, key = work / "exporter.crt", work / "exporter.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=kovrin-exporter-lab",
                    "-addext", f"subjectAltName=IP:{addr}"], check=True, capture_output=True, timeout=60)
    return cert, key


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
    for program, package in (("prometheus", "prometheus"), ("promtool", "prometheus"), ("wrk", "wrk"),
                             ("openssl", "openssl")):
        if not shutil.which(program):
            pytest.skip(f"{program} is missing (Debian's {package} package)")
    tls = "--web-config" in subprocess.run([exporter, "--help"], capture_output=True, text=True, timeout=20).stdout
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
        argv = [os.path.abspath(exporter), "--config", str(work / "exporter.yml")]
        checked = None
        if tls:
            cert, key = make_certificate(work, host_addr)
            (work / "web.yml").write_text(monitor.web_config(cert.name, key.name, {USER: bcrypt(PASSWORD)}))
            argv += ["--web-config", str(work / "web.yml")]
            checked = subprocess.run(argv + ["--check-config"], capture_output=True, text=True, timeout=20)
        (work / "prometheus.yml").write_text(monitor.prometheus_config(
            f"{host_addr}:{EXPORTER_PORT}", str(RULES), SCRAPE, ca_file=str(cert) if tls else None,
            basic_auth=(USER, PASSWORD) if tls else None))
        (work / "data").mkdir()
        log = open(work / "exporter.log", "w")
        exp = lab.start_sender(built.host, argv, dst=dests, stdout=log, stderr=subprocess.STDOUT)
        procs.append(exp)
        prom_log = open(work / "prometheus.log", "w")
        prom = lab.start_sender(built.host, [
            "prometheus", f"--config.file={work / 'prometheus.yml'}", f"--storage.tsdb.path={work / 'data'}",
            f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}", "--storage.tsdb.retention.time=1h"],
            cpu=None, stdout=prom_log, stderr=subprocess.STDOUT)
        procs.append(prom)
        yield {"lab": lab, "built": built, "work": work, "exp": exp, "prom": prom, "host_addr": host_addr,
               "dests": dests, "out": FsPath(out) if out else None, "notes": [], "tls": tls, "checked": checked,
               "ca": str(cert) if tls else None,
               "scheme": "https" if tls else "http"}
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
    """One GET in the host namespace; the exporter's pages over its scheme
    with the password."""
    args = []
    if url.startswith("https:"):
        args = ["--ca", m["ca"], "--auth", f"{USER}:{PASSWORD}"]
    r = subprocess.run(m["lab"].sender_command(m["built"].host, netlab.module_argv("monitor", "get", url, *args),
                                               cpu=None),
                       capture_output=True, timeout=30)
    if r.returncode != 0:
        raise OSError(r.stderr.decode(errors="replace"))
    return r.stdout


def exporter_url(m, path: str = "/metrics") -> str:
    return f"{m['scheme']}://{m['host_addr']}:{EXPORTER_PORT}{path}"


def client_options(m) -> list[str]:
    """The bad clients' options: TLS and the password where the exporter
    asks for them."""
    return ["--tls", "--auth", f"{USER}:{PASSWORD}"] if m["tls"] else []


def sampled_rss(pid: int, until: subprocess.Popen) -> tuple[int, int]:
    """The process's resident memory before, and its peak while `until`
    runs (sampled ten times a second), in kB."""
    before = peak = rss_kb(pid)
    while until.poll() is None:
        peak = max(peak, rss_kb(pid))
        time.sleep(0.1)
    return before, peak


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


def test_tls_scrape_with_password(monitored):
    m = monitored
    assert m["tls"], "the exporter has no --web-config"
    checked = m["checked"]
    record(m, f"--check-config with the web configuration: status {checked.returncode}: "
              f"{checked.stdout.strip()} {checked.stderr.strip()}".replace("\n", "; "))
    assert checked.returncode == 0 and "good: TLS, 1 users" in checked.stdout, checked

    def up():
        targets = monitor.target_health(json.loads(get(m, f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/targets")))
        return targets if targets and all(t["health"] == "up" for t in targets) else None
    took, targets = wait_for(m, "Prometheus's target is up", up, 60)
    record(m, f"Prometheus's target {took:.0f} s after start: {json.dumps(targets)}")
    assert all(t["url"].startswith("https://") for t in targets), targets


def test_prometheus_sees_bottlenecks_move_and_alerts(monitored):
    m = monitored
    want = expected(BEFORE)
    took, _ = wait_for(m, "Prometheus has each target's bottleneck as the paths call for",
                       lambda: matches(*snapshot(m), want) or None, 90)
    ttl, rate = snapshot(m)
    record(m, f"before the move ({time.strftime('%H:%M:%S')}, {took:.0f} s after start): {show(ttl, rate)}")
    page = get(m, exporter_url(m))
    check = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True, timeout=30)
    record(m, f"promtool check metrics: status {check.returncode} {check.stdout.decode().strip()}"
              f"{check.stderr.decode().strip()}")
    assert check.returncode == 0
    index = get(m, exporter_url(m, "/"))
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
    t0 = time.time()
    auth = ["-H", "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()] \
        if m["tls"] else []
    wrk = subprocess.Popen(m["lab"].sender_command(m["built"].host, [
        "wrk", "-t2", "-c50", f"-d{LOAD_SECONDS}s", "--latency", "--timeout", "5s", *auth, exporter_url(m)], cpu=None),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    bad = subprocess.run(m["lab"].sender_command(m["built"].host, netlab.module_argv(
        "monitor", "abuse", m["host_addr"], str(EXPORTER_PORT), str(LOAD_SECONDS - SLOW_HEAD_BOUND - 3),
        *client_options(m)), cpu=None), capture_output=True, text=True, timeout=LOAD_SECONDS + 60)
    wrk_out, _ = wrk.communicate(timeout=LOAD_SECONDS + 60)
    rss_load = rss_kb(pid)
    load_s = time.time() - t0
    record(m, "wrk: " + " | ".join(l.strip() for l in wrk_out.splitlines()
                                   if re.search(r"Requests/sec|Latency|50%|90%|99%|requests in|Non-2xx|Socket errors", l)))
    assert bad.returncode == 0, bad.stderr
    abuse = json.loads(bad.stdout)
    record(m, f"bad clients: {json.dumps(abuse)}")
    again = subprocess.run(m["lab"].sender_command(m["built"].host, [
        "wrk", "-t2", "-c50", f"-d{LEAK_ROUND_SECONDS}s", "--timeout", "5s", *auth, exporter_url(m)], cpu=None),
        capture_output=True, text=True, timeout=LEAK_ROUND_SECONDS + 60)
    rss_end = rss_kb(pid)
    again_requests = re.search(r"(\d+) requests in", again.stdout)
    record(m, f"resident memory: {rss_start} kB at the start, {rss_load} kB after the load, {rss_end} kB after "
              f"a second round of {again_requests.group(1) if again_requests else '?'} requests")
    window = int(time.time() - t0) + 5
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
    if m["tls"]:
        assert abuse["no_password"].startswith("HTTP/1.1 401") and abuse["wrong_password"].startswith("HTTP/1.1 401")
    assert abuse["header_1mib"].startswith("HTTP/1.1 431") or abuse["header_1mib"] in ("closed",) or \
        "reset" in abuse["header_1mib"].lower(), abuse
    assert abuse["line_100kib"].startswith("HTTP/1.1 414") or "reset" in abuse["line_100kib"].lower(), abuse
    # The server cuts a head that does not come whole in time: a 408 or,
    # where it cannot answer an unfinished head, a close.
    assert (abuse["slow_head"]["reply"].startswith("HTTP/1.1 408") or abuse["slow_head"]["reply"] == "closed") and \
        abuse["slow_head"]["seconds"] <= SLOW_HEAD_BOUND, abuse
    assert abuse["idle"]["closed_by_server"] + abuse["idle"]["refused"] >= 1000 - 200, abuse
    assert rss_load <= rss_start + CONNECTIONS_HELD * CONNECTION_KB, (rss_start, rss_load)
    assert again.returncode == 0 and "Non-2xx" not in again.stdout, again.stdout
    assert rss_end <= rss_load + LEAK_KB, (rss_load, rss_end)
    assert all(v <= SLIP_SHARE * INTERVAL for v in slip.values()), slip
    assert all(v >= 1 for v in ok_surveys.values()) and len(ok_surveys) == 2, ok_surveys


def test_non_reading_pipeliners(monitored):
    m = monitored
    pid = m["exp"].pid
    bad = subprocess.Popen(m["lab"].sender_command(m["built"].host, netlab.module_argv(
        "monitor", "pipeliners", m["host_addr"], str(EXPORTER_PORT), str(PIPELINE_SECONDS), str(PIPELINERS),
        str(PIPELINED), *client_options(m)), cpu=None), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rss_before, rss_peak = sampled_rss(pid, bad)
    out, err = bad.communicate(timeout=60)
    rss_after = rss_kb(pid)
    assert bad.returncode == 0, err
    got = json.loads(out)
    scrapes = got["scrapes"]
    record(m, f"{PIPELINERS} connections pipelining {PIPELINED} GETs each, never reading, for {PIPELINE_SECONDS} s: "
              f"{json.dumps(got)}")
    record(m, f"resident memory under them: {rss_before} kB before, {rss_peak} kB at the peak, {rss_after} kB after; "
              f"scrapes beside them: {scrapes['answered']} of {scrapes['sent']} answered, "
              f"the slowest {scrapes['slowest_s']} s")
    assert rss_peak <= rss_before + PIPELINE_RSS_KB, (rss_before, rss_peak)
    # A scrape that comes while every other connection is still on its
    # first answer is turned away (nothing else can make room): the few
    # of the pipeliners' start.
    assert scrapes["sent"] >= 10 and scrapes["answered"] >= PIPELINE_SCRAPES_SHARE * scrapes["sent"], scrapes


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
