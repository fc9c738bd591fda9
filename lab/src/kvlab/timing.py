"""The lab's timing checks: how an attempt that misses its bound is measured
again, and how a run's attempts are added up.

A timing check compares kovrin with a reference measured on the same path in
the same minute (docs/lab.md, "Timing checks against a reference").  A
hiccup of the shared machine can still slow one train of the pair and not
the other, so an attempt whose figure misses its bound raises TimingMiss and
is measured again, ATTEMPTS times at most; a prober whose timing is off
misses every attempt.  Retries alone would hide a change that only makes
misses more frequent, so every attempt of a run is counted (Tally), every
miss is kept with its figures, and a run in which more than MISS_SHARE of
all attempts missed fails even when each check passed in the end.
"""

from __future__ import annotations

import dataclasses
from typing import Callable, TypeVar

# Attempts of one timing check: the first, and two more for a hiccup.
ATTEMPTS = 3
# The share of a run's attempts that may miss.  A run makes 24 timing
# checks, about 31 attempts when one attempt in four misses (the rate under
# load that the retries are for) and 42 when one in two does: above 3/8 a
# run at one in four fails about 1 time in 23, a run at one in two about 13
# times in 14 (docs/lab.md, "Timing checks").  A quiet machine misses
# about one attempt in fifty and never comes near it.
MISS_SHARE = 0.375
# A gap this close to zero is a collapsed one: an answer that left together
# with the tail's instead of when the head reached the router.  Gaps that
# were measured read from some 50 us up; once in CI a late CPU left hop 3
# at 11 us beside two zeros.
HICCUP_GAP_US = 20.0

T = TypeVar("T")


class TimingMiss(AssertionError):
    """A timing figure outside its bound: one attempt of a timing check missed."""


@dataclasses.dataclass
class Miss:
    check: str           # the check (pytest's node id, and which run of it)
    attempt: int         # 1 .. ATTEMPTS
    text: str            # what missed, with the figures that missed
    figures: list[str]   # what the attempt measured (its notes)


@dataclasses.dataclass
class Tally:
    """The timing checks of one run: how many there were, how many needed
    more than one attempt, how many attempts there were and missed, how
    many checks failed, and every miss."""
    checks: int = 0
    retried: int = 0
    attempts: int = 0
    missed: int = 0
    failed: int = 0
    misses: list[Miss] = dataclasses.field(default_factory=list)

    def summary(self) -> str:
        return (f"lab timing: {self.checks} checks, {self.retried} retried, "
                f"{self.missed} attempts missed, {self.failed} failed")

    def share_problem(self) -> str | None:
        """Why the run fails on its share of missed attempts, or None."""
        if self.attempts and self.missed / self.attempts > MISS_SHARE:
            return (f"{self.missed} of {self.attempts} timing attempts missed, more than the "
                    f"{MISS_SHARE:.1%} allowed: the run fails")
        return None

    def report(self) -> list[str]:
        """Every miss with its figures, the summary line, and the share."""
        lines = []
        for m in self.misses:
            lines.append(f"{m.check}: attempt {m.attempt} of {ATTEMPTS} missed: {m.text}")
            lines.extend(f"    {f}" for f in m.figures)
        lines.append(self.summary())
        if self.attempts:
            lines.append(self.share_problem() or
                         f"{self.missed} of {self.attempts} timing attempts missed "
                         f"({self.missed / self.attempts:.1%}), at most {MISS_SHARE:.1%} allowed")
        return lines


def timed(attempt: Callable[[], T], tally: Tally, check: str, notes: list[str],
          note: Callable[[str], None] = print) -> T:
    """attempt() until it returns without a TimingMiss, ATTEMPTS times at
    most; the last miss fails the check, and anything but a miss fails it
    at once.  Each miss goes to `note` and to the tally, with what the
    attempt added to `notes` (its figures)."""
    tally.checks += 1
    for n in range(1, ATTEMPTS + 1):
        tally.attempts += 1
        tally.retried += n == 2
        first = len(notes)
        try:
            return attempt()
        except TimingMiss as miss:
            tally.missed += 1
            tally.misses.append(Miss(check, n, str(miss), notes[first:]))
            note(f"timing attempt {n} of {ATTEMPTS} missed: {miss}")
            if n == ATTEMPTS:
                tally.failed += 1
                raise
        except Exception:
            tally.failed += 1
            raise
    raise AssertionError("unreachable")


def collapsed_first_gaps(gaps: list[float], choke: int) -> bool:
    """Whether a train shows the hiccup of a late CPU: the gaps of hops 1 up
    to the bottleneck's hop all within HICCUP_GAP_US of zero.  When the CPU
    that forwards the path up to the bottleneck wakes late (docs/lab.md,
    CPU steering), those routers' answers to the heads leave together with
    the tails, and the detection, which drops such gaps or lifts them to
    the gap after the bottleneck, puts rank 1 elsewhere (on hop 0, whose
    gap can stay, or on the hop after).  A path whose bottleneck is on hop
    0 or 1 has no such gaps to show it."""
    before = gaps[1:choke]
    return bool(before) and all(g is not None and abs(g) <= HICCUP_GAP_US for g in before)


# The gaps before a bottleneck are the host's send spread and the first
# routers' answer times: on a busy machine they rise and fall by a few
# hundred microseconds, enough for a step of the detection's size (100 us)
# and so a second or third choke point there, while every one of them stays
# far below the bottleneck's gap.  This share of the bottleneck's gap is
# where such a spread ends and a link begins.
SPREAD_SHARE = 0.10


def spread_chokes(chokes: list[int], choke: int, trains: list[list[float]]) -> bool:
    """Whether a survey's choke points other than the bottleneck's hop are
    all the host's send spread on a busy machine: every one of them before
    the bottleneck, and in every train every gap before the bottleneck
    below SPREAD_SHARE of that train's gap at the bottleneck.  A choke
    point after the bottleneck, a missing one at it, or an early gap of a
    link's size is a wrong reading."""
    others = [c for c in chokes if c != choke]
    if choke not in chokes or not others or any(c >= choke for c in others):
        return False
    for gaps in trains:
        if len(gaps) <= choke or gaps[choke] is None or gaps[choke] <= 0:
            return False
        if any(g is None or g >= SPREAD_SHARE * gaps[choke] for g in gaps[:choke]):
            return False
    return True


def check_rank(ranked: list[int], choke: int, gaps: list[float], what: str = "") -> None:
    """Rank 1 must be on the bottleneck's hop alone.  A wrong rank is
    measured again (TimingMiss) only when the train's gaps show the
    collapsed first gaps of a hiccup; any other wrong rank fails at once."""
    if ranked == [choke]:
        return
    text = f"{what}{': ' if what else ''}rank 1 on hops {ranked}, expected on hop {choke}; gaps {gaps}"
    if collapsed_first_gaps(gaps, choke):
        raise TimingMiss(f"{text} (the gaps of hops {list(range(1, choke))} collapsed: a late CPU)")
    raise AssertionError(f"{text}, without the collapsed gaps of a late CPU")
