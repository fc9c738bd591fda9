#!/usr/bin/env python3
"""Turns the seeds of reply_fuzz, hex text with comment lines (fuzz/replies,
written by fuzz/reply_seeds.cc), into the fuzzer's binary corpus.

    reply_seeds.py binary SRC DST  turn SRC/*.hex into DST/*
"""
import sys
from pathlib import Path


def binary(src, dst):
    out = Path(dst)
    out.mkdir(parents=True, exist_ok=True)
    for f in sorted(Path(src).glob("*.hex")):
        text = "".join(line for line in f.read_text().splitlines() if not line.startswith("#"))
        (out / f.stem).write_bytes(bytes.fromhex(text))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "binary":
        binary(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
