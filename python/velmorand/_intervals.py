"""Interval sets of one octave, as librosa names them: Pythagorean intervals and p-limit just
intonation grown as a harmonic crystal. A leaf: numbers only, no engine."""

from __future__ import annotations

import math
import numbers
import operator
from typing import Any

import numpy as np

__all__ = ["pythagorean_intervals", "plimit_intervals"]

# The named sets that vqt, interval_frequencies and the streams take beside 'equal'.
_NAMED_PRIMES = {"ji3": (3,), "ji5": (3, 5), "ji7": (3, 5, 7)}
NAMED_SETS = ("equal", "pythagorean", *_NAMED_PRIMES)

# A set is one octave of a transform's bins. The lattice search costs about the square of the
# set's size (half a second at 1024 with three primes); no tuning of practical use has more.
# Stacked fifths are exact integers 3**k, cheap up to a few thousand.
_MAX_PLIMIT_INTERVALS = 1024
_MAX_PYTHAGOREAN_INTERVALS = 4096


def _count(bins_per_octave: Any, limit: int) -> int:
    if isinstance(bins_per_octave, (bool, np.bool_)):
        raise TypeError(f"bins_per_octave must be an integer, got the bool {bins_per_octave!r}")
    try:
        n = operator.index(bins_per_octave)
    except TypeError:
        raise TypeError(f"bins_per_octave must be an integer, got {bins_per_octave!r}") from None
    if not 1 <= n <= limit:
        raise ValueError(f"bins_per_octave must lie between 1 and {limit}, got {n}")
    return n


def _flag(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def _octave_exponent(factors: dict[int, int]) -> int:
    """The power of two that brings prod(p**e) into [1, 2), computed exactly on integers."""
    num = math.prod(p**e for p, e in factors.items() if e > 0)
    den = math.prod(p**-e for p, e in factors.items() if e < 0)
    # 2**k * num / den in [1, 2): k = -floor(log2(num / den)), from the integers' bit lengths.
    k = den.bit_length() - num.bit_length()
    if num * 2**k < den if k >= 0 else num < den * 2**-k:
        k += 1
    return k


def _value(factors: dict[int, int]) -> float:
    num = math.prod(p**e for p, e in factors.items() if e > 0 and p != 2)
    den = math.prod(p**-e for p, e in factors.items() if e < 0 and p != 2)
    k = factors.get(2, 0)
    return float(num * 2**k / den) if k >= 0 else float(num / (den * 2**-k))


def _result(sets: list[dict[int, int]], sort: bool, return_factors: bool) -> Any:
    values = np.array([_value(f) for f in sets], dtype=np.float64)
    order = np.argsort(values, kind="stable") if sort else np.arange(len(sets))
    if return_factors:
        return [sets[i] for i in order]
    return values[order]


def pythagorean_intervals(
    *, bins_per_octave: int = 12, sort: bool = True, return_factors: bool = False
) -> Any:
    """Pythagorean intervals: ``bins_per_octave`` ascending just fifths, folded into one octave.

    Interval ``k`` is ``3**k`` divided by the power of two that brings it into [1, 2), for
    ``k = 0 ... bins_per_octave - 1`` (1, 3/2, 9/8, 27/16, ...). Only ascending fifths, unlike
    the 3-limit set of :func:`plimit_intervals`. As ``librosa.pythagorean_intervals``.

    Parameters
    ----------
    bins_per_octave : int, default 12
        How many intervals (1 to 4096).
    sort : bool, default True
        Ascending order; False keeps the order of the stacked fifths.
    return_factors : bool, default False
        Return each interval as its prime factorisation ``{2: p2, 3: p3}`` (the interval is
        ``2**p2 * 3**p3``) instead of an array of floats.

    Returns
    -------
    numpy.ndarray of float64 in [1, 2), or list of dict

    Examples
    --------
    >>> import velmorand
    >>> velmorand.pythagorean_intervals(bins_per_octave=5)
    array([1.      , 1.125   , 1.265625, 1.5     , 1.6875  ])
    """
    n = _count(bins_per_octave, _MAX_PYTHAGOREAN_INTERVALS)
    sort = _flag(sort, "sort")
    return_factors = _flag(return_factors, "return_factors")
    sets = []
    for k in range(n):
        factors = {3: k}
        sets.append({2: _octave_exponent(factors), 3: k})
    return _result(sets, sort, return_factors)


def plimit_intervals(
    *, primes: Any, bins_per_octave: int = 12, sort: bool = True, return_factors: bool = False
) -> Any:
    """p-limit just intervals of one octave, grown as a harmonic crystal.

    Starting from the unison, each step adds the lattice neighbour (a member times or divided
    by one of ``primes``, folded into [1, 2)) whose summed harmonic distance to every member
    (Tenney's, with octaves equivalent: the sum of ``|e_p| log2(p)`` over the odd primes)
    is least, so the set grows outward from the unison as compactly as the primes allow; ties
    go to the neighbour found first (members in the order they were added, division before
    multiplication, primes in the order given). With ``primes=[3]`` and 12 intervals this is
    3-limit intonation from ``3**-6`` to ``3**5``, as librosa documents. As
    ``librosa.plimit_intervals``; where librosa breaks a tie differently a set can differ in
    its last interval (a tritone, for example).

    Parameters
    ----------
    primes : array_like of odd primes
        The prime factors beside 2, e.g. ``[3, 5]`` for 5-limit.
    bins_per_octave : int, default 12
        How many intervals (1 to 1024: the search costs about the square of the count).
    sort : bool, default True
        Ascending order; False keeps the order of growth.
    return_factors : bool, default False
        Return each interval as its prime factorisation ``{2: p2, 3: p3, ...}``.

    Returns
    -------
    numpy.ndarray of float64 in [1, 2), or list of dict

    Examples
    --------
    >>> import velmorand
    >>> velmorand.plimit_intervals(primes=[3], bins_per_octave=3)
    array([1.        , 1.33333333, 1.5       ])
    """
    n = _count(bins_per_octave, _MAX_PLIMIT_INTERVALS)
    sort = _flag(sort, "sort")
    return_factors = _flag(return_factors, "return_factors")
    try:
        given = [operator.index(p) for p in np.atleast_1d(np.asarray(primes, dtype=object))]
    except TypeError:
        raise TypeError(f"primes must be odd prime integers, got {primes!r}") from None
    if not given:
        raise ValueError("primes must hold at least one odd prime")
    for p in given:
        if p < 3 or p % 2 == 0 or any(p % d == 0 for d in range(3, math.isqrt(p) + 1, 2)):
            raise ValueError(f"primes must be odd primes, got {p!r}")
    prime_set = tuple(dict.fromkeys(given))

    # The crystal's members as exponent vectors over prime_set, and its boundary: every lattice
    # neighbour not yet a member, with the per-prime sums of its exponent distances to all
    # members (integers, updated as members join, so mirror-image candidates stay exactly
    # tied) and the order in which it was first found.
    logs = np.log2(np.array(prime_set, dtype=np.float64))
    exponents = np.zeros((n, len(prime_set)), dtype=np.int64)
    members: list[tuple[int, ...]] = [tuple(0 for _ in prime_set)]
    boundary: dict[tuple[int, ...], list[Any]] = {}
    found = 0

    def grow_boundary(member: tuple[int, ...]) -> None:
        nonlocal found
        for i in range(len(prime_set)):
            for step in (-1, 1):
                key = member[:i] + (member[i] + step,) + member[i + 1 :]
                if key in boundary or key in member_set:
                    continue
                totals = np.abs(exponents[: len(members)] - np.array(key)).sum(axis=0)
                boundary[key] = [found, totals]
                found += 1

    member_set = {members[0]}
    grow_boundary(members[0])
    while len(members) < n:
        key = min(boundary, key=lambda k: (float(boundary[k][1] @ logs), boundary[k][0]))
        del boundary[key]
        exponents[len(members)] = key
        members.append(key)
        member_set.add(key)
        new_member = np.array(key)
        for entry_key, entry in boundary.items():
            entry[1] = entry[1] + np.abs(np.array(entry_key) - new_member)
        grow_boundary(key)
    members_dicts = [dict(zip(prime_set, m)) for m in members]
    sets = []
    for m in members_dicts:
        odd = {p: int(e) for p, e in m.items()}
        sets.append({2: _octave_exponent(odd), **odd})
    return _result(sets, sort, return_factors)


def named_intervals(name: str, bins_per_octave: int) -> np.ndarray:
    """The sorted ratios of a named set other than 'equal'."""
    if name == "pythagorean":
        return pythagorean_intervals(bins_per_octave=bins_per_octave)
    return plimit_intervals(primes=list(_NAMED_PRIMES[name]), bins_per_octave=bins_per_octave)
