"""Progress for the examples that work through many files or packets.

A tqdm bar on standard error when standard error is a terminal and tqdm is
installed (pip install tqdm); the items unchanged otherwise, so that output
piped or captured stays what it was.
"""
from __future__ import annotations

import sys
from collections.abc import Iterable
from typing import TypeVar

try:
    from tqdm import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]
except ImportError:
    tqdm = None

T = TypeVar("T")


def progress(items: Iterable[T], unit: str, total: int | None = None) -> Iterable[T]:
    """items, counted on a bar that goes away once they are done."""
    if tqdm is None or not sys.stderr.isatty():
        return items
    bar: Iterable[T] = tqdm(items, unit=unit, total=total, file=sys.stderr, leave=False, dynamic_ncols=True)
    return bar
