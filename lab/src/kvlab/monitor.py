"""Monitoring in the lab: kovrin-exporter and a Prometheus server in a
path's host namespace, and the clients the monitoring check runs there.

The functions at the top write the two programs' configurations and read
Prometheus's answers; `python3 -m kvlab.monitor ACTION ...` is what runs
inside the namespace (through the guard, netlab.module_argv):

    get URL                      the body of one GET, on standard output
    abuse HOST PORT SECONDS      the bad clients beside a scraper (see abuse())

Everything here talks only to the address it is given, which the check
takes from the lab's plan.
"""

from __future__ import annotations

import json
import resource
import socket
import sys
import time
import urllib.request


def exporter_config(listen: str, targets: list[dict], budget: str, user: str | None = "nobody") -> str:
    """kovrin-exporter's YAML (JSON is YAML) for targets of name,
    destination, interval, trains and link_overhead.  The lab starts the
    exporter as root, which serves as `user` (None: no user: key, for an
    exporter started as an ordinary user)."""
    config = {"listen": listen, "icmp_budget": budget, "targets": targets}
    if user is not None:
        config["user"] = user
    return json.dumps(config, indent=1) + "\n"


def prometheus_config(exporter: str, rules: str, interval_s: float) -> str:
    """Prometheus's YAML: one job scraping the exporter and evaluating the
    rules every interval_s seconds."""
    return json.dumps({
        "global": {"scrape_interval": f"{interval_s:g}s", "evaluation_interval": f"{interval_s:g}s",
                   "scrape_timeout": f"{interval_s:g}s"},
        "rule_files": [rules],
        "scrape_configs": [{"job_name": "kovrin", "static_configs": [{"targets": [exporter]}]}],
    }, indent=1) + "\n"


def vector_by_target(answer: dict) -> dict[str, float]:
    """An instant query's vector as {target label: value}."""
    if answer.get("status") != "success":
        raise ValueError(f"query failed: {answer}")
    return {r["metric"].get("target", ""): float(r["value"][1]) for r in answer["data"]["result"]}


def firing(answer: dict) -> set[tuple[str, str]]:
    """(alertname, target) of the alerts firing in an /api/v1/alerts answer."""
    return {(a["labels"].get("alertname", ""), a["labels"].get("target", ""))
            for a in answer["data"]["alerts"] if a.get("state") == "firing"}


# -- in the namespace

def get(url: str, timeout: float = 5.0) -> bytes:
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def _slow_head(host: str, port: int, out: dict) -> None:
    # A head sent a byte a second: the server must end it (408 or a close).
    s = socket.create_connection((host, port), timeout=30)
    started = time.monotonic()
    reply = b""
    try:
        for ch in b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 40:
            s.sendall(bytes([ch]))
            s.settimeout(1.0)
            try:
                reply = s.recv(4096)
                break
            except socket.timeout:
                pass
    except OSError:
        pass
    out["slow_head"] = {"seconds": round(time.monotonic() - started, 1), "reply": reply.split(b"\r\n")[0].decode()}
    s.close()


def _one_shot(host: str, port: int, data: bytes) -> str:
    s = socket.create_connection((host, port), timeout=10)
    try:
        s.sendall(data)
    except OSError:
        pass   # refused before the rest was read
    try:
        reply = s.recv(4096)
    except OSError as e:
        reply = str(e).encode()
    s.close()
    return reply.split(b"\r\n")[0].decode() or "closed"


def abuse(host: str, port: int, seconds: float) -> dict:
    """A slow head, then a 1 MiB header block, a 100 KiB request line and
    1,000 idle connections against the server, and for `seconds` a scraper
    GETs /metrics twice a second on fresh connections and counts its
    answers.  Returns what each bad client got and the scraper's tally."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))
    out: dict = {}
    # The slow head alone first: among a flood of idle connections the
    # server would close it to make room before its time was up.
    _slow_head(host, port, out)
    out["header_1mib"] = _one_shot(host, port, b"GET /metrics HTTP/1.1\r\nX-Big: " + b"h" * (1 << 20) + b"\r\n\r\n")
    out["line_100kib"] = _one_shot(host, port, b"GET /" + b"a" * (100 << 10) + b" HTTP/1.1\r\n\r\n")
    idle = []
    refused = 0
    for _ in range(1000):
        try:
            idle.append(socket.create_connection((host, port), timeout=5))
        except OSError:
            refused += 1
    scrapes = ok = 0
    worst = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        scrapes += 1
        t0 = time.monotonic()
        try:
            if b"kovrin_surveys_total" in get(f"http://{host}:{port}/metrics"):
                ok += 1
        except OSError:
            pass
        worst = max(worst, time.monotonic() - t0)
        time.sleep(0.5)
    closed = 0
    for s in idle:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    out["idle"] = {"opened": len(idle), "refused": refused, "closed_by_server": closed}
    out["scrapes"] = {"sent": scrapes, "answered": ok, "slowest_s": round(worst, 3)}
    return out


def main(argv: list[str]) -> int:
    if argv[:1] == ["get"] and len(argv) == 2:
        sys.stdout.buffer.write(get(argv[1]))
        return 0
    if argv[:1] == ["abuse"] and len(argv) == 4:
        print(json.dumps(abuse(argv[1], int(argv[2]), float(argv[3]))))
        return 0
    print("usage: python3 -m kvlab.monitor get URL | abuse HOST PORT SECONDS", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
