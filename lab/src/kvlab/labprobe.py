"""Small probes that prove a lab path before (and beside) the prober.

Run only through the lab's guard, inside a lab host namespace, as root
(`netlab.module_argv("labprobe", ...)` gives the command):

    python3 -m kvlab.labprobe trace DST [--max-ttl N]       routers by TTL, head and tail ports
    python3 -m kvlab.labprobe train DST [-e E -l L -s S]    a packet train: per-hop gaps
    python3 -m kvlab.labprobe blast DST [-n N -s S --ttl T] N datagrams, count the answers
    python3 -m kvlab.labprobe rtt DST [-n N]                round-trip times to DST
    python3 -m kvlab.labprobe order DST [-n N -s S]         N datagrams back to back: how many answers come
                                                            out of order

The train is laid out as the prober's (heads of TTL 1..E, L load packets of
S bytes, tails of TTL E..1, to the same ports; no echo probes), so its gaps
are the reference the integration checks hold kovrin's gaps to; `--sport`
sends it from the prober's source port, so that a per-flow balancer hashes
its packets as it hashes the prober's.

Every result is one JSON object on standard output.  Probes are UDP
datagrams sent with a chosen TTL to the prober's ports (train.py: head of
TTL t to head_port(t), tail to tail_port(t)); answers are read from a raw ICMP
socket with kernel arrival stamps (SO_TIMESTAMPNS), so reading them late
does not change their times.

An IPv6 destination is probed over IPv6: UDP datagrams with a hop limit,
measurement packets of train.MEASURE_SIZE6 bytes, sizes with the 40-byte
header counted, answers from a raw ICMPv6 socket.  Results give the ICMP
type numbers of the family (time exceeded: 11 / 3, destination
unreachable: 3 / 1; `EXPIRED` and `UNREACHABLE` by family) and addresses
as RFC 5952 text.
"""

import argparse
import ipaddress
import json
import select
import socket
import struct
import sys
import time

from kvlab.train import IP_HEADER, LOAD_PORT, LOAD_TTL, head_port, measure_size, port_ttl_side, tail_port

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
EXPIRED = {4: 11, 6: 3}         # ICMP type of time exceeded, by family
UNREACHABLE = {4: 3, 6: 1}      # ICMP type of destination unreachable, by family
UDP_HEADER = 8


def parse_icmp6(data):
    """The same from an ICMPv6 message as a raw ICMPv6 socket reads it
    (no IPv6 header; the quoted packet's IPv6 header 8 bytes in)."""
    if len(data) < 8:
        return None
    icmp_type, code = data[0], data[1]
    if len(data) < 8 + 40:
        return (icmp_type, code, None, None, None)
    qdst = socket.inet_ntop(socket.AF_INET6, data[8 + 24:8 + 40])
    if len(data) < 8 + 40 + 4 or data[8 + 6] != socket.IPPROTO_UDP:
        return (icmp_type, code, qdst, None, None)
    sport, dport = struct.unpack("!HH", data[48:52])
    return (icmp_type, code, qdst, sport, dport)


def parse_icmp(data):
    """(type, code, quoted dst, quoted sport, quoted dport) or None if too short."""
    if len(data) < 20:
        return None
    h = (data[0] & 0x0F) * 4
    if h < 20 or len(data) < h + 8:
        return None
    icmp_type, code = data[h], data[h + 1]
    q = h + 8
    if len(data) < q + 20:
        return (icmp_type, code, None, None, None)
    qh = (data[q] & 0x0F) * 4
    qdst = socket.inet_ntoa(data[q + 16:q + 20])
    if qh < 20 or len(data) < q + qh + 4:
        return (icmp_type, code, qdst, None, None)
    sport, dport = struct.unpack("!HH", data[q + qh:q + qh + 4])
    return (icmp_type, code, qdst, sport, dport)


class Receiver:
    def __init__(self, family=4):
        self.family = family
        if family == 6:
            self.sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)

    def collect(self, quiet, limit=10.0):
        """All ICMP messages until `quiet` seconds pass without one: (time, src, parsed)."""
        out = []
        start = last = time.time()
        while time.time() - last < quiet and time.time() - start < limit:
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if not r:
                continue
            data, anc, _, addr = self.sock.recvmsg(2048, 256)
            stamp = time.time()
            for level, kind, cdata in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(cdata) >= 16:
                    sec, nsec = struct.unpack("qq", cdata[:16])
                    stamp = sec + nsec / 1e9
            parsed = parse_icmp6(data) if self.family == 6 else parse_icmp(data)
            if parsed:
                out.append((stamp, addr[0], parsed))
            last = time.time()
        return out


def family(dst):
    return 6 if ":" in dst else 4


def udp_sender(port=0, fam=4):
    if fam == 6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind(("::", port))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", port))
    return s, s.getsockname()[1]


def send(s, dst, port, ttl, size):
    """A datagram of `size` bytes with the IP header counted, TTL / hop limit `ttl`."""
    if family(dst) == 6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, ttl)
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
    s.sendto(bytes(max(size - IP_HEADER[family(dst)] - UDP_HEADER, 0)), (dst, port))


def mine(replies, dst, sport):
    return [(t, src, p) for t, src, p in replies if p[2] == dst and p[3] == sport]


def cmd_trace(a):
    fam = family(a.dst)
    rx = Receiver(fam)
    s, sport = udp_sender(a.sport, fam)
    for t in range(1, a.max_ttl + 1):
        send(s, a.dst, head_port(t), t, measure_size(fam))
        send(s, a.dst, tail_port(t), t, measure_size(fam))
        time.sleep(0.002)
    hops: dict[int, list[dict[str, object] | None]] = {}
    for stamp, src, p in mine(rx.collect(a.wait), a.dst, sport):
        ttl, side = port_ttl_side(p[4])
        hops.setdefault(ttl, [None, None])[side] = {"src": src, "type": p[0], "code": p[1]}
    return {"dst": a.dst, "sport": sport, "hops": [[t] + hops.get(t, [None, None]) for t in range(1, a.max_ttl + 1)]}


def trace_problems(res, routers, dst, fam):
    """What a trace (cmd_trace's result, max TTL one past the routers) lacks
    of a path through `routers` to `dst`: (TTL, (src, type)) of every head
    or tail answer that is not its router's time exceeded, or the
    destination's unreachable one TTL past them, (TTL, None) of every
    missing one, ("TTLs", [...]) when the trace's TTLs are others."""
    want = {ttl: (addr, EXPIRED[fam]) for ttl, addr in enumerate(routers, 1)}
    want[len(routers) + 1] = (dst, UNREACHABLE[fam])
    wrong = [(ttl, (side["src"], side["type"]) if side else None) for ttl, head, tail in res["hops"]
             for side in (head, tail) if not side or (side["src"], side["type"]) != want.get(ttl)]
    ttls = [ttl for ttl, _, _ in res["hops"]]
    return wrong + ([] if set(ttls) == set(want) else [("TTLs", ttls)])


def cmd_train(a):
    fam = family(a.dst)
    rx = Receiver(fam)
    s, sport = udp_sender(a.sport, fam)
    sent = []
    for t in range(1, a.e + 1):
        send(s, a.dst, head_port(t), t, measure_size(fam))
    for _ in range(a.l):
        sent.append(time.time())
        send(s, a.dst, LOAD_PORT, LOAD_TTL, a.s)
    for t in range(a.e, 0, -1):
        send(s, a.dst, tail_port(t), t, measure_size(fam))
    stamps: dict[int, dict[int, tuple[float, str]]] = {}
    for stamp, src, p in mine(rx.collect(a.wait), a.dst, sport):
        if p[0] != EXPIRED[fam]:
            continue
        ttl, side = port_ttl_side(p[4])
        stamps.setdefault(ttl, {})[side] = (stamp, src)
    hops = []
    for t in range(1, a.e + 1):
        d = stamps.get(t, {})
        head, tail = d.get(0), d.get(1)
        gap = (tail[0] - head[0]) * 1e6 if head and tail else None
        hops.append({"ttl": t, "src": head[1] if head else (tail[1] if tail else None), "gap_us": gap})
    spread = (sent[-1] - sent[0]) * 1e6 if len(sent) > 1 else 0.0
    return {"dst": a.dst, "sport": sport, "load": a.l, "size": a.s, "send_spread_us": spread, "hops": hops}


def cmd_blast(a):
    fam = family(a.dst)
    rx = Receiver(fam)
    s, sport = udp_sender(0, fam)
    for i in range(a.n):
        send(s, a.dst, 33000, a.ttl, a.s)
        if i % 50 == 49:
            time.sleep(0.002)   # stay below any shaping on the way
    # Port unreachable from the destination, or time exceeded with a low TTL.
    answers = [r for r in mine(rx.collect(a.wait, limit=30), a.dst, sport)
               if r[2][0] in (UNREACHABLE[fam], EXPIRED[fam])]
    return {"dst": a.dst, "sent": a.n, "ttl": a.ttl, "answered": len(answers)}


def cmd_rtt(a):
    fam = family(a.dst)
    rx = Receiver(fam)
    s, sport = udp_sender(0, fam)
    rtts = []
    for i in range(a.n):
        t0 = time.time()
        send(s, a.dst, 33000 + i, 64, measure_size(fam))
        got = [r for r in mine(rx.collect(0.3, limit=2), a.dst, sport) if r[2][4] == 33000 + i]
        if got:
            rtts.append((got[0][0] - t0) * 1e3)
    return {"dst": a.dst, "sent": a.n, "rtt_ms": rtts}


def cmd_order(a):
    # Datagram i goes to port 33000 + i; the destination's port-unreachable
    # answers quote it.  An answer is late when an answer to a later datagram
    # has arrived before it (reordering on the way out or back).
    fam = family(a.dst)
    rx = Receiver(fam)
    s, sport = udp_sender(0, fam)
    for i in range(a.n):
        send(s, a.dst, 33000 + i, 64, a.s)
    answers = [r for r in mine(rx.collect(a.wait, limit=30), a.dst, sport) if r[2][0] == UNREACHABLE[fam]]
    answers.sort(key=lambda r: r[0])
    late, highest = 0, -1
    for _, _, p in answers:
        i = p[4] - 33000
        if i < highest:
            late += 1
        highest = max(highest, i)
    return {"dst": a.dst, "sent": a.n, "answered": len(answers), "late": late}


def main(argv):
    p = argparse.ArgumentParser(prog="python3 -m kvlab.labprobe")
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("trace"); t.add_argument("dst"); t.add_argument("--max-ttl", type=int, default=10)
    t.add_argument("--wait", type=float, default=1.0)
    t.add_argument("--sport", type=int, default=0, help="source port (default: any free one)")
    r = sub.add_parser("train"); r.add_argument("dst"); r.add_argument("-e", type=int, default=10)
    r.add_argument("-l", type=int, default=60); r.add_argument("-s", type=int, default=500)
    r.add_argument("--wait", type=float, default=1.0)
    r.add_argument("--sport", type=int, default=0, help="source port (default: any free one)")
    b = sub.add_parser("blast"); b.add_argument("dst"); b.add_argument("-n", type=int, default=1000)
    b.add_argument("-s", type=int, default=100); b.add_argument("--wait", type=float, default=1.0)
    b.add_argument("--ttl", type=int, default=64)
    q = sub.add_parser("rtt"); q.add_argument("dst"); q.add_argument("-n", type=int, default=5)
    o = sub.add_parser("order"); o.add_argument("dst"); o.add_argument("-n", type=int, default=500)
    o.add_argument("-s", type=int, default=100); o.add_argument("--wait", type=float, default=1.0)
    a = p.parse_args(argv)
    try:
        a.dst = str(ipaddress.ip_address(a.dst))     # RFC 5952 text, as the answers quote it
    except ValueError:
        p.error(f"not an address: {a.dst}")
    result = {"trace": cmd_trace, "train": cmd_train, "blast": cmd_blast, "rtt": cmd_rtt, "order": cmd_order}[a.cmd](a)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
