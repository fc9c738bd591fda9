"""Variants of survey-answers.json, each a case the picture must show right:
the answers disagreeing or missing, an older survey, a step within the
noise, and the single run of its first train."""

import copy
from typing import Any, Callable

Doc = dict[str, Any]


def own_link(d: Doc) -> Doc:
    s = d["survey"]
    s["edge"].update(hop=0, ttl=1, own_link=True, router=None, name=None, median_rate_estimate_mbit=256.0)
    s["analyses_agree"] = False
    return d


def differing(d: Doc) -> Doc:
    s = d["survey"]
    s["edge"].update(hop=2, ttl=3, router="10.0.1.3", name="r3.example", median_rate_estimate_mbit=262.0)
    s["analyses_agree"] = False
    return d


def no_choke(d: Doc) -> Doc:
    d["survey"].update(chokes=[], bottleneck=None, edge=None, analyses_agree=None)
    return d


def older(d: Doc) -> Doc:
    for key in ("bottleneck", "edge", "analyses_agree", "hops"):
        d["survey"].pop(key)
    return d


def within_noise(d: Doc) -> Doc:
    d["survey"]["bottleneck"]["within_noise"] = {"host_rate_mbit": 9.0, "rate_above": True, "median_step_us": 40.0,
                                                 "step_floor_us": 60.0, "step_below": True}
    return d


def one_run(d: Doc) -> Doc:
    report: Doc = d["trains"][0]["report"]
    return report


VARIANTS: dict[str, Callable[[Doc], Doc]] = {
    "agreeing": lambda d: d, "own-link": own_link, "differing": differing, "no-choke": no_choke, "older": older,
    "within-noise": within_noise, "one-run": one_run}


def variant(answers: Doc, name: str) -> Doc:
    return VARIANTS[name](copy.deepcopy(answers))
