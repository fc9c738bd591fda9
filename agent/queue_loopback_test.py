#!/usr/bin/python3
"""kovrin-queue against a private nats-server with JetStream, on the loopback
address only (no agent, no measurement): setup twice, submit twice, results
published as agents publish them, collect twice, and the collected file read
by kovrin-merge.  Exit 77 (skipped) without nats-server.

The test runs in a network namespace of its own (unshare --net: only a
loopback interface, gone when the test ends), so that the server listens,
and every word to it travels, nowhere but there; where no namespace can be
made (no root, no user namespaces) it is skipped.

    queue_loopback_test.py KOVRIN_QUEUE QUEUE_PUBLISH KOVRIN_MERGE GOLDEN_DIR
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

FAILURES = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILURES.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def main(argv):
    queue, publish, merge, golden = argv[1:5]
    server = shutil.which("nats-server") or ("/usr/sbin/nats-server" if os.path.exists("/usr/sbin/nats-server") else None)
    if not server:
        print("nats-server not installed: skipped")
        return 77
    tmp = tempfile.mkdtemp(prefix="kovrin-queue-test.")
    port = free_port()
    url = f"nats://127.0.0.1:{port}"
    log = open(os.path.join(tmp, "server.log"), "w")
    nats = subprocess.Popen([server, "-js", "-sd", os.path.join(tmp, "store"), "-a", "127.0.0.1", "-p", str(port)],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_listening(port, nats):
            print("nats-server did not start; its log:\n" + open(os.path.join(tmp, "server.log")).read())
            return 1
        run_checks(queue, publish, merge, golden, url, tmp, nats)
    finally:
        if nats.poll() is None:
            nats.terminate()
            nats.wait(10)
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(FAILURES)} failed" if FAILURES else "all passed")
    return 1 if FAILURES else 0


def run_checks(queue, publish, merge, golden, url, tmp, nats):
    def q(*words, **kw):
        return subprocess.run([queue, "-s", url, *words], capture_output=True, text=True, timeout=60, **kw)

    # Setup: everything created once, then nothing changed.
    first = q("setup", "--agents", "vpA,vpB")
    check(first.returncode == 0 and first.stdout.count("created") == 5, "setup creates 2 streams, 3 consumers")
    again = q("setup", "--agents", "vpB,vpA")
    check(again.returncode == 0 and again.stdout.count("as it was") == 5 and "created" not in again.stdout
          and "updated" not in again.stdout, "setup again changes nothing")

    # Submit: every (agent, target) once, however often it is sent.
    targets = os.path.join(tmp, "targets.txt")
    with open(targets, "w") as f:
        f.write("# the campaign\n10.0.2.1\ndest.example\n\nno.such.example  # unknown\n10.0.2.1\n")
    words = ["submit", "--campaign", "c1", "--targets", targets, "--agents", "vpA,vpB", "--", "--trains", "2"]
    sub1 = q(*words)
    check(sub1.returncode == 0 and "6 items published" in sub1.stdout and "0 of them dropped" in sub1.stdout,
          "submit queues 3 targets x 2 agents: " + sub1.stdout.strip())
    sub2 = q(*words)
    check(sub2.returncode == 0 and "6 of them dropped" in sub2.stdout, "submit again queues nothing new")
    every = q("submit", "--campaign", "c1", "--targets", targets, "--all-agents", "--", "--trains", "2")
    check(every.returncode == 0 and "(3 destinations to 2 agents), 6 of them dropped" in every.stdout,
          "submit to every agent set up is the same items: " + every.stdout.strip())
    progress = q("progress", "--campaign", "c1")
    rows = {line.split()[0]: line.split() for line in progress.stdout.splitlines()[1:]}
    check(progress.returncode == 0 and rows.get("vpA", [])[1:2] == ["3"] and rows.get("vpB", [])[1:2] == ["3"],
          "progress: 3 items waiting for each agent")
    refused = q("submit", "--campaign", "c1", "--targets", targets, "--agents", "vpC", "--", "--trains", "2")
    check(refused.returncode == 1 and "setup --agents vpC" in refused.stderr, "submit to an agent without its consumer")
    refused = q("submit", "--campaign", "c1", "--targets", targets, "--pool", "--", "--trains", "2", "--jobs", "3")
    check(refused.returncode == 2 and "--jobs" in refused.stderr, "submit refuses --jobs (exit 2)")

    # Results as the agents publish them: each with its item's id and its
    # delivery.  vpA's dest.example first incomplete, then complete at a
    # second delivery; one result published twice (stored once); a line
    # that is no campaign line; another campaign's line.
    lines = {}
    for name in ("campaign", "campaign-interrupted"):
        for text in open(os.path.join(golden, name, "stdout"), encoding="utf-8").read().splitlines():
            obj = json.loads(text)
            lines[(name, obj["target"])] = text
    done = {t: lines[("campaign", t)] for t in ("10.0.2.1", "dest.example", "no.such.example")}
    stopped = lines[("campaign-interrupted", "dest.example")]
    published = [  # subject, id, delivery, payload
        ("kovrin.results.vpB.c1", "c1/vpB/no.such.example", "1", done["no.such.example"]),
        ("kovrin.results.vpA.c1", "c1/vpA/10.0.2.1", "1", done["10.0.2.1"]),
        ("kovrin.results.vpA.c1", "c1/vpA/dest.example#1", "1", stopped),
        ("kovrin.results.vpA.c1", "c1/vpA/dest.example", "2", done["dest.example"]),
        ("kovrin.results.vpA.c1", "c1/vpA/10.0.2.1", "2", done["10.0.2.1"]),  # published twice: [4]
        ("kovrin.results.vpB.c1", "c1/vpB/10.0.2.1", "1", done["10.0.2.1"]),
        ("kovrin.results.vpB.c1", "", "", "not a campaign line"),
        ("kovrin.results.vpA.c1", "c1/vpA/no.such.example", "1", done["no.such.example"]),
        ("kovrin.results.vpB.c1", "c1/vpB/dest.example", "3", done["dest.example"]),
        ("kovrin.results.vpA.c2", "c2/vpA/10.0.2.1", "1", done["10.0.2.1"]),
    ]
    pub = subprocess.run([publish, url], input="".join("\t".join(p) + "\n" for p in published),
                         capture_output=True, text=True, timeout=60)
    check(pub.returncode == 0 and "duplicates 1" in pub.stdout, "the result published twice is stored once")

    out1, out2 = os.path.join(tmp, "c1.jsonl"), os.path.join(tmp, "c1-again.jsonl")
    col1 = q("collect", "--campaign", "c1", "-o", out1)
    col2 = q("collect", "--campaign", "c1", "-o", out2)
    check(col1.returncode == 0 and col2.returncode == 0, "collect twice: " + col1.stderr.strip())
    data = open(out1, "rb").read()
    check(data == open(out2, "rb").read(), "collecting twice gives the same file")
    check("8 results read" in col1.stderr and "6 lines for 2 vantage points, 6 of them complete" in col1.stderr
          and "1 dropped for another line" in col1.stderr and "1 incomplete" in col1.stderr
          and "1 not campaign lines" in col1.stderr and "2 from a delivery after the first" in col1.stderr
          and "kovrin.results.vpB.c1 #" in col1.stderr, "collect's account on stderr")
    stdout = q("collect", "--campaign", "c1")
    check(stdout.returncode == 0 and stdout.stdout.encode() == data, "collect to standard output: the same lines")

    # The same file as kovrin-merge makes of the agents' lines as files.
    per_vantage = {}
    for number, (subject, _, _, payload) in enumerate(published):
        if subject.endswith(".c1") and number != 4:  # the repeat, which the server dropped
            per_vantage.setdefault(subject.split(".")[2], []).append(payload)
    operands = []
    for vantage, texts in per_vantage.items():
        path = os.path.join(tmp, vantage + ".jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(t + "\n" for t in texts))
        operands.append(f"{vantage}={path}")
    merged = subprocess.run([merge, *operands], capture_output=True, timeout=60)
    check(merged.returncode == 0 and merged.stdout == data, "byte for byte what kovrin-merge makes of the same lines")
    complete = subprocess.run([merge, "--complete", "--targets", targets, out1], capture_output=True, text=True,
                              timeout=60)
    check(complete.returncode == 0 and "2 vantage points, 6 of 6 destination lines complete" in complete.stderr,
          "kovrin-merge --complete --targets on the collected file: " + complete.stderr.strip().splitlines()[-1])
    check([json.loads(line)["vantage"] for line in data.decode().splitlines()] == ["vpA"] * 3 + ["vpB"] * 3,
          "vantage points in name order")

    progress = q("progress", "--campaign", "c1")
    rows = {line.split()[0]: line.split() for line in progress.stdout.splitlines()[1:]}
    check(rows.get("vpA", [])[4:5] == ["4"] and rows.get("vpB", [])[4:5] == ["4"], "progress: results done per agent")

    # A collection that fails leaves the file as it was.
    nats.terminate()
    nats.wait(10)
    failed = q("collect", "--campaign", "c1", "-o", out1)
    check(failed.returncode == 1 and failed.stderr.startswith("kovrin-queue: ") and open(out1, "rb").read() == data
          and sorted(os.listdir(tmp)).count("c1.jsonl") == 1
          and not [n for n in os.listdir(tmp) if n.startswith("c1.jsonl.")],
          "without a server: exit 1, the old file kept, no temporary file left: " + failed.stderr.strip())


def in_own_namespace(argv):
    """Runs the test again in a new network namespace with its loopback up;
    its exit status, or None when this is that run."""
    if os.environ.get("KOVRIN_QUEUE_TEST_NETNS") == "1":
        return None
    unshare = shutil.which("unshare")
    ip = shutil.which("ip") or "/usr/sbin/ip"
    if not unshare:
        print("unshare not installed: skipped")
        return 77
    flags = ["--net"] if os.geteuid() == 0 else ["--user", "--map-root-user", "--net"]
    inner = f'{ip} link set lo up && exec "$0" "$@"'
    env = dict(os.environ, KOVRIN_QUEUE_TEST_NETNS="1")
    probe = subprocess.run([unshare, *flags, "true"], capture_output=True)
    if probe.returncode != 0:
        print("no network namespace of its own could be made: skipped")
        return 77
    return subprocess.run([unshare, *flags, "sh", "-c", inner, sys.executable, os.path.abspath(argv[0]), *argv[1:]],
                          env=env).returncode


if __name__ == "__main__":
    status = in_own_namespace(sys.argv)
    sys.exit(main(sys.argv) if status is None else status)
