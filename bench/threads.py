"""Threads in one process, on the free-threaded interpreter beside the
default one of the same version: how far reading two capture files on two
threads at once goes past one, and what a packet costs each build alone.

    python bench/threads.py PYTHON_DEFAULT PYTHON_FREE_THREADED [--rounds N] [--no-callgrind]

Scaling: each thread drains its own copy of the benchmark's small input
(1,000,000 packets, in /dev/shm where it can) with loop() and a Python
callable that counts the packets and their bytes. One thread drains one copy,
then two threads two copies at once; the scaling is the packets per second of
the two against those of the one, best of the rounds. The copies are checked:
every packet counted once. Per-packet instructions: the file methods of
methods.py under callgrind, with each interpreter.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import callgrind  # noqa: E402
import gen  # noqa: E402

ROWS = ("w_next", "w_iter", "w_loop", "w_loop_dump", "w_dump")

CHILD = r"""
import json, sys, threading, time, wirelet
paths = sys.argv[1:]
def drain(path, out, i):
    seen = [0, 0]
    def count(h, d):
        seen[0] += 1
        seen[1] += len(d)
    with wirelet.open_offline(path) as r:
        r.loop(-1, count)
    out[i] = seen
def timed(group):
    out = [None] * len(group)
    threads = [threading.Thread(target=drain, args=(p, out, i)) for i, p in enumerate(group)]
    start = time.perf_counter()
    for t in threads: t.start()
    for t in threads: t.join()
    return time.perf_counter() - start, out
one, seen_one = timed(paths[:1])
two, seen_two = timed(paths[:2])
gil = getattr(sys, "_is_gil_enabled", lambda: True)()
print(json.dumps({"one": one, "two": two, "seen": [seen_one, seen_two], "gil": gil}))
"""


def scaling(python, paths, rounds, expected):
    best = None
    for _ in range(rounds):
        out = subprocess.run([python, "-c", CHILD, *paths], capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise SystemExit(f"{python}: {out.stderr[-2000:]}")
        got = json.loads(out.stdout)
        for group in got["seen"]:
            if any(s != expected for s in group):
                raise SystemExit(f"{python}: packets lost or repeated: {group}, expected {expected}")
        ratio = (2 / got["two"]) / (1 / got["one"])
        if best is None or ratio > best["ratio"]:
            best = {"ratio": ratio, "one": got["one"], "two": got["two"], "gil": got["gil"]}
    return best


def table(pythons, rounds, counts):
    inputs = gen.ensure()
    small = inputs["inputs"]["small"]
    expected = [small["expect"]["all"]["n"], small["expect"]["all"]["len"]]
    scratch = "/dev/shm" if os.access("/dev/shm", os.W_OK) else os.path.dirname(small["path"])
    folder = tempfile.mkdtemp(prefix="wirelet-threads-", dir=scratch)
    try:
        copies = [os.path.join(folder, f"copy{i}.pcap") for i in range(2)]
        for copy in copies:
            shutil.copyfile(small["path"], copy)
        results = {p: scaling(p, copies, rounds, expected) for p in pythons}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    n = small["packets"]
    lines = [f"two threads in one process, each draining its own copy of {n:,} packets with loop() "
             f"(best of {rounds})",
             f"{'interpreter':<34}{'one thread':>14}{'two threads':>14}{'scaling':>10}"]
    for python, r in results.items():
        name = f"{version(python)}, lock {'on' if r['gil'] else 'off'}"
        lines.append(f"{name:<34}{n / r['one'] / 1e6:>10.2f} M/s{2 * n / r['two'] / 1e6:>10.2f} M/s"
                     f"{r['ratio']:>9.2f}x")
    if counts:
        lines += ["", "instructions per packet under callgrind, each interpreter alone",
                  f"{'method':<28}" + "".join(f"{version(p):>22}" for p in pythons)]
        for row in ROWS:
            lines.append(f"{row:<28}" + "".join(f"{counts[p].get(row, float('nan')):>22.0f}" for p in pythons))
    return "\n".join(lines)


def version(python):
    return subprocess.run([python, "-c", "import sys, sysconfig; print('CPython %d.%d.%d' % sys.version_info[:3] "
                           "+ ('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))"],
                          capture_output=True, text=True, check=True).stdout.strip()


def instructions(pythons):
    inputs = gen.ensure()
    floor = gen.floor_program(os.path.dirname(inputs["inputs"]["small"]["path"]))
    return {p: callgrind.per_packet(list(ROWS), inputs, {"wirelet": p}, floor) for p in pythons}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pythons", nargs="+")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    counts = None if args.no_callgrind or shutil.which("valgrind") is None else instructions(args.pythons)
    print(table(args.pythons, args.rounds, counts))


if __name__ == "__main__":
    main()
