#!/usr/bin/env python3
"""Sorts the ThreadSanitizer reports that make tsan collects.

    tools/tsan_reports.py FOLDER

Prints every report in FOLDER's logs that has a frame in the module's code
(wirelet*.so), counts the others (the interpreter's or libpcap's alone), and
exits 1 when the module has one.
"""
import pathlib
import re
import sys

SEPARATOR = re.compile(r"^={18}$", re.M)


def main(folder):
    ours, others = [], 0
    for log in sorted(pathlib.Path(folder).iterdir()):
        for block in SEPARATOR.split(log.read_text(errors="replace")):
            if not re.search(r"(WARNING|ERROR): ThreadSanitizer", block):
                continue
            if re.search(r"\(wirelet\.[^)]*\.so\+", block):
                ours.append(f"--- {log.name}\n{block.strip()}")
            else:
                others += 1
    for report in ours:
        print(report)
    print(f"tsan: {len(ours)} report(s) in the module's code, {others} in the interpreter or libpcap alone "
          f"(logs in {folder})")
    return 1 if ours else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
