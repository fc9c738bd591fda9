"""Monitoring in the lab: kovrin-exporter and a Prometheus server in a
path's host namespace, and the clients the monitoring check runs there.

The functions at the top write the two programs' configurations and read
Prometheus's answers; `python3 -m kvlab.monitor ACTION ...` is what runs
inside the namespace (through the guard, netlab.module_argv):

    get URL [OPTIONS]                          the body of one GET, on standard output
    abuse HOST PORT SECONDS [OPTIONS]          the bad clients beside a scraper (see abuse())
    pipeliners HOST PORT SECONDS CONNS N [OPTIONS]
                                               clients that pipeline and never read (see pipeliners())

OPTIONS: --tls (HTTPS, the certificate not verified: the clients are the
server's adversaries, not its users; Prometheus verifies it), --auth
USER:PASSWORD (basic authentication).

Everything here talks only to the address it is given, which the check
takes from the lab's plan.
"""

from __future__ import annotations

import base64
import json
import resource
import select
import socket
import ssl
import sys
import threading
import time
from typing import Any
import urllib.error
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


def prometheus_config(exporter: str, rules: str, interval_s: float, ca_file: str | None = None,
                      basic_auth: tuple[str, str] | None = None) -> str:
    """Prometheus's YAML: one job scraping the exporter and evaluating the
    rules every interval_s seconds; with ca_file over HTTPS, the exporter's
    certificate checked against it, and with basic_auth (user, password)
    with that password."""
    job: dict = {"job_name": "kovrin", "static_configs": [{"targets": [exporter]}]}
    if ca_file:
        job["scheme"] = "https"
        job["tls_config"] = {"ca_file": ca_file}
    if basic_auth:
        job["basic_auth"] = {"username": basic_auth[0], "password": basic_auth[1]}
    return json.dumps({
        "global": {"scrape_interval": f"{interval_s:g}s", "evaluation_interval": f"{interval_s:g}s",
                   "scrape_timeout": f"{interval_s:g}s"},
        "rule_files": [rules],
        "scrape_configs": [job],
    }, indent=1) + "\n"


def web_config(cert_file: str, key_file: str, users: dict[str, str]) -> str:
    """kovrin-exporter's --web-config YAML: TLS with the certificate and
    key, and users' bcrypt hashes."""
    return json.dumps({"tls_server_config": {"cert_file": cert_file, "key_file": key_file},
                       "basic_auth_users": users}, indent=1) + "\n"


def target_health(answer: dict) -> list[dict]:
    """Each active target of an /api/v1/targets answer: its scrape URL,
    health and last error."""
    return [{"url": t.get("scrapeUrl"), "health": t.get("health"), "error": t.get("lastError")}
            for t in answer["data"]["activeTargets"]]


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

def _basic(auth: str) -> str:
    """The Authorization header's value for USER:PASSWORD."""
    return "Basic " + base64.b64encode(auth.encode()).decode()


class Client:
    """How the clients reach the server: plain or TLS, with or without a
    password."""

    def __init__(self, host: str, port: int, tls: bool = False, auth: str | None = None):
        self.host, self.port, self.tls = host, port, tls
        self.auth = auth
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self.context.check_hostname = False
            self.context.verify_mode = ssl.CERT_NONE

    def url(self, path: str = "/metrics") -> str:
        return f"{'https' if self.tls else 'http'}://{self.host}:{self.port}{path}"

    def authorization(self) -> bytes:
        return f"Authorization: {_basic(self.auth)}\r\n".encode() if self.auth else b""

    def request(self, path: str = "/metrics") -> bytes:
        return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + self.host.encode() + b"\r\n" + \
            self.authorization() + b"\r\n"

    def connect(self, timeout: float = 10) -> socket.socket:
        s = socket.create_connection((self.host, self.port), timeout=timeout)
        if self.context:
            s = self.context.wrap_socket(s)
        return s

    def get(self, path: str = "/metrics", timeout: float = 5.0) -> bytes:
        headers = {"Authorization": _basic(self.auth)} if self.auth else {}
        with urllib.request.urlopen(urllib.request.Request(self.url(path), headers=headers), timeout=timeout,
                                    context=self.context) as r:
            return r.read()


def get(url: str, timeout: float = 5.0, ca: str | None = None, auth: str | None = None) -> bytes:
    headers = {"Authorization": _basic(auth)} if auth else {}
    context = ssl.create_default_context(cafile=ca) if ca else None
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=timeout, context=context) as r:
        return r.read()


def _slow_head(c: Client, out: dict) -> None:
    # A head sent a byte a second: the server must end it (408 or a close).
    started = time.monotonic()
    reply = b""
    try:
        s = c.connect(timeout=30)
        for ch in b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 40:
            s.sendall(bytes([ch]))
            s.settimeout(1.0)
            try:
                reply = s.recv(4096) or b"closed"
                break
            except socket.timeout:
                pass
        s.close()
    except OSError as e:
        reply = b"closed" if isinstance(e, (ConnectionResetError, BrokenPipeError, ssl.SSLEOFError)) else \
            str(e).encode()
    out["slow_head"] = {"seconds": round(time.monotonic() - started, 1), "reply": reply.split(b"\r\n")[0].decode()}


def _one_shot(c: Client, data: bytes) -> str:
    try:
        s = c.connect()
    except OSError as e:
        return str(e)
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


def _raise_files_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))


def _scrape_for(c: Client, seconds: float, pause: float = 0.5) -> dict:
    """GETs /metrics on fresh connections for `seconds`, one every `pause`
    seconds; their tally and the slowest answer."""
    scrapes = ok = 0
    worst = 0.0
    errors: dict[str, int] = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        scrapes += 1
        t0 = time.monotonic()
        try:
            if b"kovrin_surveys_total" in c.get():
                ok += 1
            else:
                errors["no metrics"] = errors.get("no metrics", 0) + 1
        except OSError as e:
            what = f"{time.strftime('%H:%M:%S')} {e}"[:120]
            errors[what] = errors.get(what, 0) + 1
        worst = max(worst, time.monotonic() - t0)
        time.sleep(pause)
    out: dict[str, object] = {"sent": scrapes, "answered": ok, "slowest_s": round(worst, 3)}
    if errors:
        out["errors"] = errors
    return out


def abuse(host: str, port: int, seconds: float, tls: bool = False, auth: str | None = None) -> dict:
    """A slow head, then a 1 MiB header block, a 100 KiB request line and
    1,000 idle connections against the server, and for `seconds` a scraper
    GETs /metrics twice a second on fresh connections and counts its
    answers.  With a password, also what a request without one and one
    with a wrong one get.  Returns what each bad client got and the
    scraper's tally."""
    _raise_files_limit()
    c = Client(host, port, tls, auth)
    out: dict = {}
    if auth:
        out["no_password"] = _one_shot(c, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        wrong = Client(host, port, tls, auth.split(":")[0] + ":wrong")
        out["wrong_password"] = _one_shot(wrong, wrong.request())
    # The slow head alone first: among a flood of idle connections the
    # server would close it to make room before its time was up.
    _slow_head(c, out)
    out["header_1mib"] = _one_shot(c, b"GET /metrics HTTP/1.1\r\nX-Big: " + b"h" * (1 << 20) + b"\r\n\r\n")
    out["line_100kib"] = _one_shot(c, b"GET /" + b"a" * (100 << 10) + b" HTTP/1.1\r\n\r\n")
    # Idle connections that never start TLS either.
    idle = []
    refused = 0
    for _ in range(1000):
        try:
            idle.append(socket.create_connection((host, port), timeout=5))
        except OSError:
            refused += 1
    scrapes = _scrape_for(c, seconds)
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
    out["scrapes"] = scrapes
    return out


class _Pipeliner:
    """One connection that sends `n` pipelined GETs as fast as the server
    takes them and never reads an answer."""

    def __init__(self, c: Client, n: int):
        self.data = c.request() * n
        self.at = 0
        self.sock = socket.create_connection((c.host, c.port), timeout=10)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        if c.context:
            self.sock = c.context.wrap_socket(self.sock)
        self.sock.setblocking(False)

    def push(self) -> bool:
        """Sends what the connection takes now; False once the server has
        closed it."""
        while self.at < len(self.data):
            try:
                sent = self.sock.send(self.data[self.at:self.at + 16384])
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                return True
            except OSError:
                return False
            if sent <= 0:
                return False
            self.at += sent
        # All sent: only the server's close ends it, seen without a read.
        p = select.poll()
        p.register(self.sock.fileno(), select.POLLRDHUP)
        return not any(ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, ev in p.poll(0))


def pipeliners(host: str, port: int, seconds: float, conns: int, n: int, tls: bool = False,
               auth: str | None = None) -> dict:
    """`conns` connections that each pipeline `n` GETs /metrics and never
    read; one the server closes is opened again at once, for `seconds`.
    After two seconds of them a scraper GETs /metrics twice a second on
    fresh connections beside them.  Returns the requests written (into
    the kernel's buffers, whether the server read them or not), the
    connections the server closed, those it turned away before they were
    open (connect_failed), and the scraper's tally."""
    _raise_files_limit()
    c = Client(host, port, tls, auth)
    clients: list[_Pipeliner] = []
    closed = failed = sent = 0
    tally: dict = {}
    stop = time.monotonic() + seconds

    def scrape() -> None:
        time.sleep(2.0)
        tally.update(_scrape_for(c, seconds - 3.0))

    scraper = threading.Thread(target=scrape)
    scraper.start()
    while time.monotonic() < stop:
        while len(clients) < conns and time.monotonic() < stop:
            try:
                clients.append(_Pipeliner(c, n))
            except OSError:
                failed += 1
                time.sleep(0.01)
        for p in list(clients):
            if not p.push():
                closed += 1
                sent += p.at
                p.sock.close()
                clients.remove(p)
        time.sleep(0.02)
    sent += sum(p.at for p in clients)
    for p in clients:
        p.sock.close()
    scraper.join()
    return {"connections": conns, "pipelined_each": n, "requests_written": sent // len(c.request()),
            "closed_by_server": closed, "connect_failed": failed, "scrapes": tally}


def _options(argv: list[str]) -> tuple[list[str], dict[str, Any]]:
    args: list[str] = []
    opts: dict[str, Any] = {}
    i = 0
    while i < len(argv):
        if argv[i] == "--tls":
            opts["tls"] = True
        elif argv[i] in ("--auth", "--ca") and i + 1 < len(argv):
            opts[argv[i][2:]] = argv[i + 1]
            i += 1
        else:
            args.append(argv[i])
        i += 1
    return args, opts


def main(argv: list[str]) -> int:
    args, opts = _options(argv)
    if args[:1] == ["get"] and len(args) == 2 and "tls" not in opts:
        try:
            sys.stdout.buffer.write(get(args[1], ca=opts.get("ca"), auth=opts.get("auth")))
        except urllib.error.HTTPError as e:
            print(f"HTTP {e.code}", file=sys.stderr)
            return 1
        return 0
    if args[:1] == ["abuse"] and len(args) == 4 and "ca" not in opts:
        print(json.dumps(abuse(args[1], int(args[2]), float(args[3]), **opts)))
        return 0
    if args[:1] == ["pipeliners"] and len(args) == 6 and "ca" not in opts:
        print(json.dumps(pipeliners(args[1], int(args[2]), float(args[3]), int(args[4]), int(args[5]), **opts)))
        return 0
    print("usage: python3 -m kvlab.monitor get URL [--ca FILE] [--auth USER:PASSWORD] | abuse HOST PORT SECONDS "
          "[--tls] [--auth USER:PASSWORD] | pipeliners HOST PORT SECONDS CONNS N [--tls] [--auth USER:PASSWORD]",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
