#!/usr/bin/env python3
"""Checks that the units of src/ include each other one way only.

The map of src/ in docs/development.md lists the units from the top down.
Each unit (a .cpp and its header, or a lone header) may include only units
listed below it, so no circle of includes can form. Run from the tree's root; it
prints every unit missing from the map and every include that points up or
sideways, and exits 1 when it finds one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^#include "([^"]+)\.h"', re.M)
ROW = re.compile(r"^\| `src/([a-z_]+)(?:\.h)?` \|", re.M)
MAP = ROOT / "docs" / "development.md"


def main():
    order = ROW.findall(MAP.read_text())
    rank = {unit: len(order) - i for i, unit in enumerate(order)}  # higher is nearer the top
    found = []
    units = {path.stem for path in (ROOT / "src").glob("*.[ch]*") if path.suffix in (".cpp", ".h")}
    for unit in sorted(units - set(order)):
        found.append(f"src/{unit}: not in the map of src/ in {MAP.relative_to(ROOT)}")
    for unit in sorted(set(order) - units):
        found.append(f"src/{unit}: in the map of src/ in {MAP.relative_to(ROOT)}, but not in src/")
    for path in sorted((ROOT / "src").glob("*")):
        if path.suffix not in (".cpp", ".h") or path.stem not in rank:
            continue
        for used in INCLUDE.findall(path.read_text()):
            if used == path.stem:
                continue
            if used not in rank:
                found.append(f"{path.relative_to(ROOT)}: includes {used}.h, which is no unit of src/")
            elif rank[used] >= rank[path.stem]:
                found.append(f"{path.relative_to(ROOT)}: includes {used}.h, which is not below it")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
