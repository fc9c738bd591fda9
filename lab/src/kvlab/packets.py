"""The prober's packets as they cross a lab link: capture, decode, table.

Run only through the lab's guard, inside a lab namespace (as a helper:
`netlab.module_argv("packets", ...)` gives the command):

    python3 -m kvlab.packets capture DEVICE SECONDS [--quiet S]
        every IPv6 and IPv4 packet that DEVICE receives, one JSON line each
        ({"t": kernel arrival time, "hex": the packet from its IP header
        on}), until SECONDS pass or, once packets came, S seconds (default
        1) pass without one

The decoding (`decode`, `table`) is plain Python over bytes, used by
`kvlab packets` in the lab's own process: per packet its probe index, hop
limit (TTL), flow label, next header (protocol), ports or ICMP type, code,
identifier and sequence number, length, and whether the UDP / ICMP checksum
verifies, computed here over the IPv6 (or IPv4) pseudo-header.

Probe layout over IPv6 (IPv6 header at 0, UDP or ICMPv6 echo header at 40,
payload at 48): UDP [48] index low byte, [49] hop limit, [50..51] index,
[52..55] the train's mark; ICMPv6 [48..51] the echo marker, [52..53] index,
[54..55] balancing word (-f), [72..75] the mark.  Over IPv4 the index is the
UDP destination port (ICMP sequence number) less train.SEQ_BASE; with -f
the index travels in the IP identification, which the table shows.
"""

from __future__ import annotations

import argparse
import json
import select
import socket
import struct
import sys
import time
from dataclasses import dataclass

from kvlab.train import SEQ_BASE

ETH_P_IP = 0x0800
ETH_P_IPV6 = 0x86DD
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_RCVBUFFORCE = 33
SOL_PACKET = 263
PACKET_STATISTICS = 6
UDP, ICMP, ICMPV6 = 17, 1, 58
ECHO_MARKER = bytes([0xAB, 0xCD, 0xEF, 0x78])    # 0x78EFCDAB, least significant byte first


# ---------------------------------------------------------------- checksums

def ones_sum(data: bytes) -> int:
    """The 16-bit one's complement sum of data (odd length padded with a zero)."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def pseudo_header6(src: bytes, dst: bytes, length: int, next_header: int) -> bytes:
    return src + dst + struct.pack("!IxxxB", length, next_header)


def pseudo_header4(src: bytes, dst: bytes, length: int, protocol: int) -> bytes:
    return src + dst + struct.pack("!xBH", protocol, length)


def checksum_ok(pseudo: bytes, segment: bytes, zero_means_none: bool) -> bool | None:
    """Whether the checksum stored in segment verifies (the sum over the
    pseudo-header and the segment, checksum field included, is 0xFFFF).
    None where a UDP datagram over IPv4 carries none (0)."""
    if zero_means_none and segment[6:8] == b"\0\0":
        return None
    return ones_sum(pseudo + segment) == 0xFFFF


# ---------------------------------------------------------------- decoding

@dataclass
class Packet:
    family: int
    length: int                  # IP length, header counted
    hop_limit: int
    flow: int                    # IPv6 flow label; IPv4: the identification
    proto: int                   # next header / protocol
    src: str
    dst: str
    sport: int | None = None     # UDP ports
    dport: int | None = None
    icmp_type: int | None = None
    icmp_code: int | None = None
    ident: int | None = None     # ICMP identifier and sequence number
    seq: int | None = None
    cksum: int | None = None     # the transport checksum as sent
    checksum: bool | None = None
    index: int | None = None     # probe index from the payload (IPv6) or the port
    payload_ttl: int | None = None
    mark: int | None = None      # the train's mark in the payload (IPv6)
    marker: bool | None = None   # ICMP: the echo marker follows the header

    @property
    def flow_key(self) -> tuple:
        """What a per-flow balancer may hash: addresses, next header, ports
        (ICMP: type, code, identifier, sequence and checksum)."""
        if self.proto == UDP:
            return (self.src, self.dst, self.proto, self.sport, self.dport)
        return (self.src, self.dst, self.proto, self.icmp_type, self.icmp_code, self.ident, self.seq, self.cksum)


class DecodeError(ValueError):
    pass


def decode(data: bytes) -> Packet:
    """A packet from its IP header on (what a SOCK_DGRAM packet socket reads)."""
    if not data:
        raise DecodeError("empty packet")
    version = data[0] >> 4
    if version == 6:
        return _decode6(data)
    if version == 4:
        return _decode4(data)
    raise DecodeError(f"IP version {version}")


def _decode6(data: bytes) -> Packet:
    if len(data) < 40:
        raise DecodeError(f"{len(data)} bytes: no IPv6 header")
    word, plen, nh, hlim = struct.unpack("!IHBB", data[:8])
    if len(data) < 40 + plen:
        raise DecodeError(f"payload length {plen}, {len(data) - 40} bytes captured")
    src, dst = data[8:24], data[24:40]
    seg = data[40:40 + plen]
    p = Packet(6, 40 + plen, hlim, word & 0xFFFFF, nh, socket.inet_ntop(socket.AF_INET6, src),
               socket.inet_ntop(socket.AF_INET6, dst))
    pseudo = pseudo_header6(src, dst, plen, nh)
    if nh == UDP and len(seg) >= 8:
        p.sport, p.dport, _, p.cksum = struct.unpack("!HHHH", seg[:8])
        # Over IPv6 a UDP checksum is mandatory: 0 does not verify.
        p.checksum = checksum_ok(pseudo, seg, zero_means_none=False) and p.cksum != 0
        if len(seg) >= 16:
            p.payload_ttl = seg[9]
            p.index = struct.unpack("!H", seg[10:12])[0]
            p.mark = struct.unpack("!I", seg[12:16])[0]
    elif nh == ICMPV6 and len(seg) >= 8:
        p.icmp_type, p.icmp_code, p.cksum, p.ident, p.seq = struct.unpack("!BBHHH", seg[:8])
        p.checksum = checksum_ok(pseudo, seg, zero_means_none=False)
        if len(seg) >= 14:
            p.marker = seg[8:12] == ECHO_MARKER
            p.index = struct.unpack("!H", seg[12:14])[0]
        if len(seg) >= 36:
            p.mark = struct.unpack("!I", seg[32:36])[0]
    return p


def _decode4(data: bytes) -> Packet:
    if len(data) < 20:
        raise DecodeError(f"{len(data)} bytes: no IPv4 header")
    ihl = (data[0] & 0x0F) * 4
    total, ident = struct.unpack("!HH", data[2:6])
    ttl, proto = data[8], data[9]
    src, dst = data[12:16], data[16:20]
    if ihl < 20 or len(data) < total or total < ihl:
        raise DecodeError(f"IPv4 length {total}, header {ihl}, {len(data)} bytes captured")
    seg = data[ihl:total]
    p = Packet(4, total, ttl, ident, proto, socket.inet_ntoa(src), socket.inet_ntoa(dst))
    if proto == UDP and len(seg) >= 8:
        p.sport, dport, _, p.cksum = struct.unpack("!HHHH", seg[:8])
        p.dport = dport
        p.checksum = checksum_ok(pseudo_header4(src, dst, len(seg), proto), seg, zero_means_none=True)
        p.index = dport - SEQ_BASE
        if len(seg) >= 10:
            p.payload_ttl = seg[9]
    elif proto == ICMP and len(seg) >= 8:
        p.icmp_type, p.icmp_code, p.cksum, p.ident, seq = struct.unpack("!BBHHH", seg[:8])
        p.seq = seq
        p.checksum = checksum_ok(b"", seg, zero_means_none=False)     # ICMP has no pseudo-header
        p.index = seq - SEQ_BASE
        p.marker = seg[8:12] == ECHO_MARKER
    return p


# ---------------------------------------------------------------- the table

COLUMNS = ["#", "index", "hlim", "flow", "nh", "sport", "dport", "type", "code", "id", "seq", "cksum", "len", "ok"]


def _cell(x: object) -> str:
    return "-" if x is None else str(x)


def rows(packets: list[Packet]) -> list[list[str]]:
    out = []
    for n, p in enumerate(packets):
        flow = f"0x{p.flow:05x}" if p.family == 6 else f"id {p.flow}"
        ok = {True: "yes", False: "NO", None: "none"}[p.checksum]
        out.append([str(n), _cell(p.index), str(p.hop_limit), flow, str(p.proto), _cell(p.sport), _cell(p.dport),
                    _cell(p.icmp_type), _cell(p.icmp_code), _cell(p.ident), _cell(p.seq),
                    "-" if p.cksum is None else f"0x{p.cksum:04x}", str(p.length), ok])
    return out


def table(packets: list[Packet]) -> str:
    body = [COLUMNS] + rows(packets)
    widths = [max(len(r[i]) for r in body) for i in range(len(COLUMNS))]
    return "\n".join("  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in body)


def probes(packets: list[Packet], dst: str) -> list[Packet]:
    """The prober's packets among those captured: to dst, UDP or echo requests."""
    return [p for p in packets if p.dst == dst and (p.proto == UDP or p.icmp_type in (8, 128))]


def problems(packets: list[Packet], stable: bool) -> list[str]:
    """What the train breaks of its mode: every checksum verifies; with -f
    (stable) one flow key and over IPv6 one non-zero flow label for all its
    packets; by default flow label 0 and a destination port (sequence
    number) per probe index, the index in the payload matching it."""
    out = []
    if not packets:
        return ["no packet of the prober captured"]
    bad = [n for n, p in enumerate(packets) if p.checksum is False]
    if bad:
        out.append(f"checksum does not verify: packets {bad}")
    six = packets[0].family == 6
    # The echo probes of a UDP train are a flow of their own (ICMP).
    main = [p for p in packets if p.proto == packets[-1].proto]
    if stable:
        keys = {p.flow_key for p in main}
        if len(keys) != 1:
            out.append(f"{len(keys)} flow keys in a flow-stable train")
        labels = {p.flow for p in packets} if six else {1}
        if len(labels) != 1 or 0 in labels:
            out.append(f"flow labels {sorted(labels)}, expected one non-zero label")
    else:
        if six and any(p.flow for p in packets):
            out.append("non-zero flow label without -f")
        for n, p in enumerate(main):
            port = p.dport if p.proto == UDP else p.seq
            if p.index is not None and port is not None and port - SEQ_BASE != p.index:
                out.append(f"packet {n}: port/sequence {port} for index {p.index}")
                break
    return out


# ---------------------------------------------------------------- in a namespace

def _stamp(anc: list[tuple[int, int, bytes]]) -> float | None:
    for level, kind, cdata in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(cdata) >= 16:
            sec, nsec = struct.unpack("qq", cdata[:16])
            return sec + nsec / 1e9
    return None


def cmd_capture(a: argparse.Namespace) -> int:
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    # As root past net.core.rmem_max: a train comes at several packets per
    # microsecond, faster than this loop reads them.
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
    sock.bind((a.device, ETH_P_ALL))
    print(json.dumps({"ready": True}), flush=True)
    deadline = time.time() + a.seconds
    last: float | None = None
    got = []        # printed at the end: a full pipe must not hold up the reading
    while time.time() < deadline and (last is None or time.time() - last < a.quiet):
        ready, _, _ = select.select([sock], [], [], 0.05)
        if not ready:
            continue
        data, anc, _, addr = sock.recvmsg(65535, 64)
        # addr: (device, protocol, packet type, hardware type, address)
        if addr[2] == PACKET_OUTGOING or addr[1] not in (ETH_P_IP, ETH_P_IPV6):
            continue
        last = time.time()
        got.append((_stamp(anc), data))
    for stamp, data in got:
        print(json.dumps({"t": stamp, "hex": data.hex()}))
    received, dropped = struct.unpack("II", sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
    print(json.dumps({"received": received, "dropped": dropped}), flush=True)
    return 0


def main(argv: list[str] | None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m kvlab.packets")
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("capture")
    c.add_argument("device")
    c.add_argument("seconds", type=float)
    c.add_argument("--quiet", type=float, default=1.0)
    a = p.parse_args(argv)
    return {"capture": cmd_capture}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
