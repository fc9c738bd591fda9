#!/usr/bin/env python3
"""Writes a full-size prefix-to-AS table for the table's benchmark.

    bench/as_table_gen.py FILE [--seed N] [--v4 N] [--v6 N]

About what a full routing table holds today: some 950,000 IPv4 prefixes,
mostly /24 with the rest spread over /16 to /23, many of them inside an
aggregate of their own or another AS; some 200,000 IPv6 prefixes, /32 to
/48, most of them /48 inside a /32 or /29 allocation.  About one prefix in
a hundred has more than one origin, and one in two thousand an AS set.  The
same seed writes the same file.
"""
import argparse
import ipaddress
import random
import sys

# Space that no public table maps (the special ranges of as_table.cc).
V4_SPECIAL = [ipaddress.ip_network(n) for n in (
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/3")]


def origin_text(rng, ases):
    """One AS mostly; now and then several origins or an AS set."""
    r = rng.random()
    if r < 0.01:
        return "_".join(str(a) for a in sorted(set(rng.sample(ases, rng.randint(2, 3)))))
    if r < 0.0105:
        return "{" + ",".join(str(a) for a in sorted(set(rng.sample(ases, rng.randint(2, 4))))) + "}"
    return str(rng.choice(ases))


def v4_special(start, length):
    net = ipaddress.ip_network((start, length))
    return any(net.overlaps(s) for s in V4_SPECIAL)


def add_inside(rng, out, seen, allocation, lengths, times, owner, ases, count):
    """Up to `times` more-specific prefixes inside allocation (its start,
    length and the family's bits) of lengths drawn from `lengths`, most of
    them the allocation owner's, until out holds count prefixes."""
    top, alloc_len, bits = allocation
    for _ in range(times):
        length = max(rng.choice(lengths), alloc_len + 1)
        sub = top | (rng.randrange(1 << (length - alloc_len)) << (bits - length))
        if (sub, length) in seen:
            continue
        seen.add((sub, length))
        out.append((sub, length, str(owner) if rng.random() < 0.7 else origin_text(rng, ases)))
        if len(out) >= count:
            return


def v4_prefixes(rng, count, ases):
    """Allocations of /12 to /22 with an AS each; the aggregate announced
    half the time, and more-specifics inside, mostly /24."""
    seen = set()
    out = []
    sub_lengths = [24] * 60 + [23] * 10 + [22] * 10 + [21] * 5 + [20] * 5 + [19] * 4 + [18] * 3 + [17] * 2 + [16]
    while len(out) < count:
        alloc_len = rng.choice([12, 13, 14, 15, 16, 16, 17, 18, 19, 20, 20, 21, 22, 22])
        start = rng.randrange(1 << 32) & ~((1 << (32 - alloc_len)) - 1)
        if v4_special(start, alloc_len):
            continue
        owner = rng.choice(ases)
        if rng.random() < 0.5 and (start, alloc_len) not in seen:
            seen.add((start, alloc_len))
            out.append((start, alloc_len, str(owner)))
        # Larger allocations hold more announced blocks.
        add_inside(rng, out, seen, (start, alloc_len, 32), sub_lengths,
                   rng.randint(1, 2 + (1 << min(24 - alloc_len, 10)) // 16), owner, ases, count)
    return out


def v6_prefixes(rng, count, ases):
    """/29 and /32 allocations in 2001::/16 and 2400::/6, the allocation
    announced most of the time, /33 to /48 inside, mostly /48."""
    seen = set()
    out = []
    bases = [0x2001, 0x2400, 0x2600, 0x2800, 0x2a00, 0x2c00]
    while len(out) < count:
        base = rng.choice(bases)
        alloc_len = rng.choice([29, 32, 32, 32])
        top = (base << 112) | (rng.randrange(1 << (alloc_len - 16)) << (128 - alloc_len))
        if base == 0x2001 and (top >> 96) == 0x20010db8:
            continue  # documentation
        owner = rng.choice(ases)
        if rng.random() < 0.8 and (top, alloc_len) not in seen:
            seen.add((top, alloc_len))
            out.append((top, alloc_len, origin_text(rng, ases) if rng.random() < 0.01 else str(owner)))
        add_inside(rng, out, seen, (top, alloc_len, 128), [48] * 8 + [44, 40, 36, 33],
                   rng.choice([0, 0, 1, 1, 2, 3, 5, 10]), owner, ases, count)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--v4", type=int, default=950_000)
    parser.add_argument("--v6", type=int, default=200_000)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    # Some 75,000 ASes originate prefixes: 16-bit and 32-bit numbers.
    ases = sorted(set(rng.randrange(1, 64496) for _ in range(50_000)) |
                  set(rng.randrange(131072, 400000) for _ in range(25_000)))
    lines = []
    for start, length, origin in v4_prefixes(rng, args.v4, ases):
        lines.append((0, start, length, f"{ipaddress.IPv4Address(start)}\t{length}\t{origin}\n"))
    for start, length, origin in v6_prefixes(rng, args.v6, ases):
        lines.append((1, start, length, f"{ipaddress.IPv6Address(start)}\t{length}\t{origin}\n"))
    lines.sort()  # as published tables are: by family, then address
    with open(args.file, "w") as out:
        out.write("".join(line for *_, line in lines))
    print(f"{args.file}: {args.v4} IPv4 and {args.v6} IPv6 prefixes (seed {args.seed})", file=sys.stderr)


if __name__ == "__main__":
    main()
