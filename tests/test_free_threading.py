"""Several threads on one Reader or one Dumper at once, racing, bounded in
time: in the free-threaded build nothing but the module's own exclusion
stands between them. Each race runs in a child process, so that a crash
fails one test."""
import os
import subprocess
import sys
import sysconfig

import pytest

import pcapfile
from conftest import needs_root

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def race(code, *args):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


@pytest.mark.skipif(not FREE_THREADED, reason="the free-threaded build only")
def test_the_module_runs_without_the_interpreter_lock():
    assert race("import sys, warnings\nwarnings.simplefilter('error')\nimport wirelet\n"
                "print(sys._is_gil_enabled())") == "False\n"


@pytest.fixture
def big(capture):
    frames = [pcapfile.udp_frame(bytes([i % 251]) * (20 + i % 200), dport=i % 65000 + 1) for i in range(20000)]
    return capture(frames)


READS_AGAINST_CONTROLS = r"""
import sys, threading, time, wirelet
path = sys.argv[1]
import collections
expected = collections.Counter(bytes(d) for h, d in wirelet.open_offline(path))
refusals = set()
deadline = time.monotonic() + 4
rounds = 0
while time.monotonic() < deadline:
    rounds += 1
    r = wirelet.open_offline(path)
    seen = []
    def read(how):
        try:
            if how == "next":
                while True:
                    h, d = r.next()
                    if h is None:
                        return
                    seen.append(d)
            elif how == "loop":
                r.loop(-1, lambda h, d: seen.append(d))
            else:
                for h, d in r:
                    seen.append(d)
        except ValueError:
            pass                          # closed under it
        except wirelet.PcapError as e:
            refusals.add(str(e))
    def meddle(what):
        for _ in range(200):
            try:
                if what == "close":
                    time.sleep(0.0005)
                    r.close()
                    return
                getattr(r, what)(*(("udp",) if what == "setfilter" else ()))
            except ValueError:
                return
            except wirelet.PcapError as e:
                refusals.add(str(e))
    readers = [threading.Thread(target=read, args=(how,)) for how in ("next", "loop", "iter")]
    others = [threading.Thread(target=meddle, args=(what,))
              for what in ("breakloop", "setfilter", "stats", "datalink", "getfd", "close")]
    for t in readers + others:
        t.start()
    for t in readers + others:
        t.join(30)
        assert not t.is_alive(), "a thread never ended"
    # Whatever the reads delivered is whole, and came once.
    assert not collections.Counter(seen) - expected
allowed = {"a read is in progress on this Reader in another thread", "a filter is being compiled for this Reader",
           "an operation is in progress on this Reader in another thread",
           "Packets aren't available from savefiles",
           "Statistics aren't available from savefiles",
           "pcap is closed"}
assert refusals <= allowed, refusals - allowed
print(rounds > 0)
"""


def test_reads_race_close_breakloop_setfilter_and_stats(big):
    assert race(READS_AGAINST_CONTROLS, big) == "True\n"


DUMPS_FROM_THREADS = r"""
import sys, threading, wirelet
path, out = sys.argv[1:3]
with wirelet.open_offline(path) as r:
    packets = [(h, bytes(d)) for h, d in r]
with wirelet.open_offline(path) as r:
    d = r.dump_open(out)
def dump(part):
    for h, data in packets[part::4]:
        d.dump(h, data)
        if len(data) % 97 == 0:
            d.flush()
threads = [threading.Thread(target=dump, args=(i,)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()
d.close()
with wirelet.open_offline(out) as r:
    got = sorted(bytes(data) for h, data in r)
assert got == sorted(data for h, data in packets), "records lost, torn or repeated"
print(len(got))
"""


def test_threads_dumping_into_one_dumper_give_whole_records(big, tmp_path):
    assert race(DUMPS_FROM_THREADS, big, str(tmp_path / "out.pcap")) == "20000\n"


KEPT_PAIRS = r"""
import sys, threading, wirelet
path = sys.argv[1]
expected = [bytes(d) for h, d in wirelet.open_offline(path)]
results = []
def own_reader():
    with wirelet.open_offline(path) as r:
        kept = [pair for pair in r]          # every pair kept by the caller
        results.append([d for h, d in kept])
threads = [threading.Thread(target=own_reader) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
assert all(result == expected for result in results) and len(results) == 4
print("ok")
"""


def test_a_reader_per_thread_and_pairs_kept_by_the_caller(big):
    assert race(KEPT_PAIRS, big) == "ok\n"


LIVE_AGAINST_CLOSE = r"""
import socket, threading, time, wirelet
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); rx.bind(("127.0.0.1", 0))
port = rx.getsockname()[1]
stop = threading.Event()
def traffic():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        while not stop.is_set():
            tx.sendto(b"race", ("127.0.0.1", port)); time.sleep(0.0002)
threading.Thread(target=traffic, daemon=True).start()
for _ in range(30):
    r = wirelet.open_live("lo", 256, 0, 50)
    r.setfilter(f"udp dst port {port}")
    got = []
    def read():
        try:
            for h, d in r:
                got.append(d)
        except ValueError:
            pass
    readers = threading.Thread(target=read)
    readers.start()
    time.sleep(0.01)
    for other in (r.stats, r.breakloop):
        other()
    t0 = time.monotonic()
    r.close()
    readers.join(5)
    assert not readers.is_alive() and time.monotonic() - t0 < 1
    assert all(d.endswith(b"race") for d in got)
stop.set()
print("ok")
"""


@needs_root
def test_a_live_read_races_stats_breakloop_and_close():
    assert race(LIVE_AGAINST_CLOSE) == "ok\n"


CLOSES_AGAINST_CLOSES_AND_ASYNC_STEPS = r"""
import asyncio, os, random, sys, threading, time, wirelet
path, fifo = sys.argv[1:3]
blob = open(path, "rb").read()
fds = lambda: len(os.listdir("/proc/self/fd"))
before = fds()
deadline = time.monotonic() + 3
while time.monotonic() < deadline:
    # Threads closing one idle Reader at once: it is closed once.
    r = wirelet.open_offline(path)
    gate = threading.Barrier(4)
    closers = [threading.Thread(target=lambda: (gate.wait(), r.close())) for _ in range(4)]
    for t in closers: t.start()
    for t in closers: t.join()
    # An async iteration over a FIFO, closed from a thread at any moment of
    # its steps: it ends, and leaves nothing in the loop.
    os.mkfifo(fifo)
    feed = os.open(fifo, os.O_RDWR)
    os.write(feed, blob[:24])
    r = wirelet.open_offline(fifo)
    fd = r.getfd()
    def feeder():
        for i in range(24, len(blob), 100):
            os.write(feed, blob[i:i + 100]); time.sleep(0.0002)
    async def main():
        steps = r.__aiter__()
        threading.Timer(random.uniform(0, 0.01), r.close).start()
        while await anext(steps, None) is not None:
            pass
        return asyncio.get_running_loop().remove_reader(fd)
    fed = threading.Thread(target=feeder); fed.start()
    assert not asyncio.run(asyncio.wait_for(main(), 10))
    fed.join(); os.close(feed); os.unlink(fifo)
assert fds() == before, (before, fds())
print("ok")
"""


def test_closes_race_each_other_and_the_steps_of_an_async_iteration(capture, tmp_path):
    path = capture([pcapfile.udp_frame(bytes([i]) * (20 + i)) for i in range(40)])
    assert race(CLOSES_AGAINST_CLOSES_AND_ASYNC_STEPS, path, str(tmp_path / "fifo")) == "ok\n"
