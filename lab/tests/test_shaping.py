"""Tests of the loss and duplication filter programs (shaping.py).

    /usr/bin/python3 -m pytest lab/tests/test_shaping.py
"""

import unittest

from kvlab import shaping
from kvlab.pathspec import LabError


def run_cbpf(prog_text, protocol, rand):
    """A tiny interpreter for the instructions loss_bytecode uses."""
    parts = prog_text.split(",")
    prog = [tuple(int(x) for x in p.split()) for p in parts[1:]]
    assert int(parts[0]) == len(prog)
    pc, acc = 0, 0
    while True:
        code, jt, jf, k = prog[pc]
        if code == 0x28:
            acc = protocol if k == (2**32 - 4096) else None
        elif code == 0x20:
            acc = rand if k == (2**32 - 4096 + 56) else None
        elif code == 0x15:
            pc += jt if acc == k else jf
        elif code == 0x35:
            pc += jt if acc >= k else jf
        elif code == 0x06:
            return k
        else:
            raise AssertionError(f"unexpected instruction {code:#x}")
        pc += 1


class LossFilter(unittest.TestCase):
    def test_drops_the_share_of_ip_only(self):
        for share in (0.01, 0.2, 0.5, 0.99):
            prog = shaping.loss_bytecode(share)
            edge = int(share * 2**32)
            for proto in (0x0800, 0x86DD):                              # IPv4 and IPv6 alike
                with self.subTest(share=share, proto=proto):
                    self.assertEqual(run_cbpf(prog, proto, edge - 1), 2)   # TC_ACT_SHOT
                    self.assertEqual(run_cbpf(prog, proto, edge), 0)       # TC_ACT_OK
            self.assertEqual(run_cbpf(prog, 0x0806, 0), 0)          # ARP always passes

    def test_share_outside_range(self):
        for share in (0.0, 1.0, -0.1):
            with self.subTest(share=share):
                with self.assertRaises(LabError):
                    shaping.loss_bytecode(share)
                with self.assertRaises(LabError):
                    shaping.dup_bytecode(share)

    def test_dup_matches_the_share_of_ip_only(self):
        match = 0xFFFFFFFF        # a classifier's "matched, default class"
        for share in (0.01, 0.1, 0.5):
            prog = shaping.dup_bytecode(share)
            edge = int(share * 2**32)
            for proto in (0x0800, 0x86DD):
                with self.subTest(share=share, proto=proto):
                    self.assertEqual(run_cbpf(prog, proto, edge - 1), match)
                    self.assertEqual(run_cbpf(prog, proto, edge), 0)
            self.assertEqual(run_cbpf(prog, 0x0806, 0), 0)
