"""Reading and checking kovrin-plot's inputs.

Each checked read names the path of what it reads (hops[2].gap_us), so a
wrong document gives one line saying where.
"""

import json
import math
from typing import Any, NoReturn

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1

Json = Any  # a value of a parsed JSON document


class BadDocument(Exception):
    """The input is no kovrin report or survey; the text says what is wrong where."""


def shown(value: Json) -> str:
    """A value as a message shows it: containers by kind, scalars as JSON, cut short."""
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "an array"
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def an_object(value: Json, path: str) -> dict[str, Json]:
    if not isinstance(value, dict):
        raise BadDocument(f"{path} is not an object: {shown(value)}")
    return value


def an_array(value: Json, path: str) -> list[Json]:
    if not isinstance(value, list):
        raise BadDocument(f"{path} is not an array: {shown(value)}")
    return value


def member(obj: dict[str, Json], key: str, path: str) -> tuple[Json, str]:
    """A member's value and its path, for the check that reads it to name."""
    where = f"{path}.{key}" if path else key
    if key not in obj:
        raise BadDocument(f"{where} is missing")
    return obj[key], where


def a_number(value: Json) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def whole(value: Json, path: str, low: int = INT32_MIN, high: int = INT32_MAX) -> int:
    """A whole number within low..high; kovrin writes gaps as 32-bit integers."""
    # An int is compared as it is: math.isfinite overflows on one too large
    # for a float.
    ok = a_number(value) and (isinstance(value, int) or (math.isfinite(value) and value.is_integer()))
    if not ok or not low <= value <= high:
        span = ("a 32-bit whole number" if (low, high) == (INT32_MIN, INT32_MAX)
                else f"a whole number from {low} to {high}")
        raise BadDocument(f"{path} is not {span}: {shown(value)}")
    return int(value)


def finite(value: Json, path: str, positive: bool = False) -> float:
    if not a_number(value) or not math.isfinite(value) or (positive and value <= 0):
        raise BadDocument(f"{path} is not a {'positive ' if positive else ''}finite number: {shown(value)}")
    return value


def text(value: Json, path: str) -> str:
    # Lone surrogates (\udcXX, bytes that were no UTF-8) cannot be drawn or written to an SVG.
    if not isinstance(value, str):
        raise BadDocument(f"{path} is not a string: {shown(value)}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise BadDocument(f"{path} is not valid text: {shown(value)}") from None
    return value


def optional_text(value: Json, path: str) -> str | None:
    return None if value is None else text(value, path)


def a_figure(value: Json) -> float | None:
    """A rate or bound in Mbit/s where the document has a usable one: one that
    the picture only writes in a label is passed over, not refused."""
    return value if a_number(value) and math.isfinite(value) and value > 0 else None


def no_constant(name: str) -> NoReturn:
    # Python's json takes NaN and Infinity, which are no JSON and no gap.
    raise ValueError(f"{name} is not a JSON number")


def merged_campaign(text: str) -> list[Json] | None:
    """The lines of a merged campaign (kovrin-merge), or None when the text
    is something else: its first line is a campaign line with a vantage."""
    first = text.lstrip().split("\n", 1)[0]
    try:
        d = json.loads(first, parse_constant=no_constant)
    except (ValueError, RecursionError):
        return None
    if not (isinstance(d, dict) and d.get("schema") == "kovrin-campaign" and "vantage" in d):
        return None
    lines = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            lines.append(json.loads(line, parse_constant=no_constant))
        except (ValueError, RecursionError) as e:
            raise BadDocument(f"line {n} of the merged campaign is not JSON: {e}") from None
    return lines


def load(text: str) -> Json:
    """The document; a campaign's JSON Lines (not merged) are read as their first line."""
    if not text.strip():
        raise BadDocument("empty, not a kovrin report or survey")
    try:
        try:
            return json.loads(text, parse_constant=no_constant)
        except ValueError as whole_text:
            first = text.split("\n", 1)[0]
            try:
                return json.loads(first, parse_constant=no_constant)
            except ValueError:
                pass
            # A document cut short or mistyped still starts as JSON does; what
            # does not (kovrin's text report, its table, CSV) is no --json
            # document at all, which a parser's complaint would not make plain.
            if text.lstrip()[:1] in ("{", "["):
                raise BadDocument(f"not JSON: {whole_text}") from None
            raise BadDocument("not a --json document (draw what kovrin --json writes)") from None
    except RecursionError:
        raise BadDocument("nested too deep to be a kovrin report or survey") from None
