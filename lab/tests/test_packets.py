"""Tests of the decoding of a captured train (packets.py).

    /usr/bin/python3 -m pytest lab/tests/test_packets.py
"""

import unittest

from kvlab import packets, train


def probe6(index: int, hops: int, stable: bool = False, icmp: bool = False, size: int = 80, flow: int = 0,
           src: str = "fd00:73::1", dst: str = "fd00:75::1") -> bytearray:
    """An IPv6 probe laid out as the prober's, checksum filled in."""
    import socket
    import struct
    port = train.SEQ_BASE + (0 if stable else index)
    if icmp:
        payload = bytes([0xAB, 0xCD, 0xEF, 0x78]) + struct.pack("!H", index) + bytes(18) + struct.pack("!I", 7)
        seg = bytearray(struct.pack("!BBHHH", 128, 0, 0, train.SOURCE_PORT, port) + payload)
    else:
        payload = bytes([index & 0xFF, hops]) + struct.pack("!HI", index, 7)
        seg = bytearray(struct.pack("!HHHH", train.SOURCE_PORT, port, size - 40, 0) + payload)
    seg += bytes(size - 40 - len(seg))
    nh = 58 if icmp else 17
    s6, d6 = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    pseudo = packets.pseudo_header6(s6, d6, len(seg), nh)
    if icmp and stable:
        # One checksum for the whole train: the balancing word at 54 makes
        # the sum come out right under a fixed checksum.
        seg[2:4] = b"\x12\x34"
        seg[14:16] = struct.pack("!H", ~packets.ones_sum(pseudo + bytes(seg)) & 0xFFFF)
    else:
        cks = ~packets.ones_sum(pseudo + bytes(seg)) & 0xFFFF
        seg[2 if icmp else 6:4 if icmp else 8] = struct.pack("!H", cks or 0xFFFF)
    return bytearray(struct.pack("!IHBB", 6 << 28 | flow, len(seg), nh, hops) + s6 + d6) + seg


class PacketDecode(unittest.TestCase):
    # A UDP measurement packet of kovrin's IPv6 train (index 10, hop limit
    # 5) as captured at router 1 of a lab path: its checksum is kovrin's own.
    CAPTURED = bytes.fromhex("6000000000281105fd000073000000000000000000000001fd000075000000000000000000000001"
                             "7ab7a9b40028e7ef0a05000a0000b7c58c401e6b0000000085d60600000000000000000000000000")

    def test_ones_sum(self):
        # The worked example of the Internet checksum's definition.
        self.assertEqual(packets.ones_sum(bytes.fromhex("0001f203f4f5f6f7")), 0xDDF2)
        self.assertEqual(packets.ones_sum(b"\x01"), 0x0100)        # odd length: padded

    def test_captured_packet(self):
        p = packets.decode(self.CAPTURED)
        self.assertEqual((p.family, p.length, p.hop_limit, p.flow, p.proto, p.sport, p.dport, p.index,
                          p.payload_ttl, p.checksum),
                         (6, 80, 5, 0, 17, 31415, 43444, 10, 5, True))
        for at in (8, 39, 45, 60):       # source, destination, UDP header, payload
            bad = bytearray(self.CAPTURED)
            bad[at] ^= 0x10
            with self.subTest(corrupted=at):
                self.assertFalse(packets.decode(bytes(bad)).checksum)

    def test_fields(self):
        udp = packets.decode(bytes(probe6(23, 11, flow=0x12345)))
        self.assertEqual((udp.flow, udp.dport, udp.index, udp.payload_ttl, udp.mark, udp.checksum),
                         (0x12345, 43457, 23, 11, 7, True))
        echo = packets.decode(bytes(probe6(129, 100, icmp=True)))
        self.assertEqual((echo.proto, echo.icmp_type, echo.icmp_code, echo.ident, echo.seq, echo.index, echo.marker,
                          echo.mark, echo.checksum), (58, 128, 0, 31415, 43563, 129, True, 7, True))
        zero = probe6(3, 1)
        zero[46:48] = b"\0\0"             # over IPv6 a UDP datagram must carry a checksum
        self.assertFalse(packets.decode(bytes(zero)).checksum)
        for data in (b"", b"\x60" + bytes(30), bytes(probe6(3, 1))[:60], b"\x50" + bytes(40)):
            with self.subTest(data=data[:4]), self.assertRaises(packets.DecodeError):
                packets.decode(data)

    def test_modes(self):
        def train_of(stable, icmp=False, flow=0):
            idx = [2 * t for t in range(1, 4)] + [0] * 3 + [2 * t + 1 for t in range(3, 0, -1)]
            return [packets.decode(bytes(probe6(i, 100 if i == 0 else i // 2, stable, icmp, flow=flow,
                                                size=500 if i == 0 else 80)))
                    for i in idx]

        cases = [
            ("default UDP", train_of(False), False, []),
            ("default ICMPv6", train_of(False, icmp=True), False, []),
            ("stable UDP", train_of(True, flow=0x5A5A5), True, []),
            ("stable without a label", train_of(True), True, ["flow labels [0], expected one non-zero label"]),
            ("default read as stable", train_of(False, flow=9), True, ["7 flow keys in a flow-stable train"]),
            ("label without -f", train_of(False, flow=9), False, ["non-zero flow label without -f"]),
            ("nothing", [], False, ["no packet of the prober captured"]),
        ]
        for name, pkts, stable, want in cases:
            with self.subTest(name):
                self.assertEqual(packets.problems(pkts, stable), want)
        # A flow-stable ICMPv6 train whose checksum changes splits the flow.
        echo = train_of(True, icmp=True, flow=1)
        self.assertEqual(packets.problems(echo, True), [])
        echo[4].cksum ^= 1
        self.assertEqual(packets.problems(echo, True), ["2 flow keys in a flow-stable train"])
