"""Reads on a quiet live device: the read timeout holds, signals are served
while a read waits, close() ends it, and a busy capture pays nothing for it
(root only)."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import wirelet
from conftest import ETHERTYPE, REPO, in_netns, needs_root

pytestmark = needs_root

QUIET = "udp dst port 9 and udp src port 9"  # nothing on lo sends that


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


def test_the_timeout_holds_on_a_quiet_device():
    with wirelet.open_live("lo", 65535, 0, 100) as r:
        r.setfilter(QUIET)
        for call, nothing in ((r.next, (None, b"")), (lambda: r.dispatch(-1, print), 0),
                              (lambda: len(r.next_batch(10)), 0)):
            result, took = timed(call)
            assert result == nothing and 0.09 < took < 1.0
    r = wirelet.create("lo")
    assert r.set_timeout(150) == 0 and r.activate() == 0
    r.setfilter(QUIET)
    result, took = timed(r.next)
    assert result == (None, b"") and 0.14 < took < 1.0
    # Non-blocking: at once, whatever the timeout.
    r.setnonblock(1)
    assert r.getnonblock() == 1
    result, took = timed(lambda: r.dispatch(5, print))
    assert result == 0 and took < 0.05
    r.close()


def test_the_timeout_holds_on_a_quiet_veth(netns):
    took = in_netns(netns, """if True:
        import json, time, wirelet
        with wirelet.open_live("wlb", 65535, 0, 120) as r:
            r.setfilter("udp dst port 9")  # the pair's own IPv6 chatter is not quiet
            start = time.monotonic()
            assert r.next() == (None, b"") and r.dispatch(10, print) == 0
            print(json.dumps(time.monotonic() - start))
        """)
    assert 0.23 < took < 2.0


WAIT_FOR_SIGNAL = r"""
import os, signal, sys, time, wirelet
how, to_ms = sys.argv[1], int(sys.argv[2])
calls = {"next": lambda r: r.next(), "loop": lambda r: r.loop(-1, print),
         "dispatch": lambda r: r.dispatch(-1, print), "next_batch": lambda r: r.next_batch(100)}
handled = []
if how == "handled":
    signal.signal(signal.SIGUSR1, lambda *a: handled.append(time.monotonic()))
r = wirelet.open_live("lo", 65535, 0, to_ms)
r.setfilter("udp dst port 9 and udp src port 9")
print("waiting", time.monotonic(), flush=True)
try:
    result = calls["next" if how == "handled" else how](r)
    print("returned", time.monotonic(), result, handled, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
    r.setnonblock(1)  # the Reader goes on working
    assert r.next() == (None, b"")
    print("usable", flush=True)
"""


def child(how, to_ms):
    return subprocess.Popen([sys.executable, "-c", WAIT_FOR_SIGNAL, how, str(to_ms)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("how", ["next", "loop", "dispatch", "next_batch"])
def test_ctrl_c_ends_a_waiting_read(how):
    # to_ms 0 waits for a packet that never comes: only the signal can end it.
    proc = child(how, 0 if how in ("loop", "dispatch") else 100000)
    assert proc.stdout.readline().startswith("waiting")
    time.sleep(0.3)  # well into the wait
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=20)
    lines = out.splitlines()
    assert lines[:2] and lines[0].startswith("interrupted") and lines[1] == "usable", err
    # The whole path from kill() to the except clause.
    assert float(lines[0].split()[1]) - sent < 1.0
    assert proc.returncode == 0, err


def test_a_handler_that_does_not_raise_lets_the_wait_go_on():
    proc = child("handled", 1000)
    _, begun = proc.stdout.readline().split()
    time.sleep(0.5)
    sent = time.monotonic()
    proc.send_signal(signal.SIGUSR1)
    out, err = proc.communicate(timeout=20)
    word, ended, *rest = out.split(maxsplit=2)
    assert word == "returned" and "(None, b'')" in rest[0], err
    handled = float(rest[0].split("[")[1].rstrip("]\n"))
    assert sent <= handled < sent + 1.0
    # It ends on the original deadline, not a second's wait after the signal.
    assert 0.95 < float(ended) - float(begun) < 1.45


@pytest.mark.parametrize("nonblock", [0, 1])
def test_close_from_another_thread_ends_a_waiting_loop(nonblock):
    r = wirelet.open_live("lo", 65535, 0, 0)
    r.setfilter(QUIET)
    r.setnonblock(nonblock)
    threading.Timer(0.3, r.close).start()
    result, took = timed(lambda: r.loop(-1, print))
    assert result is None and took < 5


READS = {"next": lambda r: r.next(), "loop": lambda r: r.loop(-1, print),
         "dispatch": lambda r: r.dispatch(-1, print), "iter": lambda r: list(r),
         "next_batch": lambda r: len(r.next_batch(100))}
ENDED = {"next": (None, b""), "loop": None, "dispatch": 0, "iter": [], "next_batch": 0}


@pytest.mark.parametrize("how", READS)
def test_breakloop_from_a_thread_or_a_handler_ends_a_waiting_read(how):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        port = sink.getsockname()[1]
        r = wirelet.open_live("lo", 65535, 0, 1000)
        r.setfilter(f"udp dst port {port}")
        previous = signal.signal(signal.SIGALRM, lambda *a: r.breakloop())
        try:
            for ask in (lambda: threading.Timer(0.2, r.breakloop).start(),
                        lambda: signal.setitimer(signal.ITIMER_REAL, 0.2)):
                ask()
                result, took = timed(lambda: READS[how](r))
                assert result == ENDED[how] and 0.19 < took < 0.3
        finally:
            signal.signal(signal.SIGALRM, previous)
        sink.sendto(b"after", ("127.0.0.1", port))
        threading.Timer(5, r.close).start()  # a read that hangs fails instead
        assert r.next()[1].endswith(b"after")
        r.close()


FLOOD_READER = r"""
import os, sys, wirelet
count, how, go = int(sys.argv[1]), sys.argv[2], sys.argv[3]
r = wirelet.create("wlb")
r.set_buffer_size(128 << 20); r.set_snaplen(96); r.set_timeout(100)
assert r.activate() == 0
r.setfilter("ether proto 0x88b5")
print("ready", flush=True)
sys.stdin.readline()   # the sender has filled the ring
got = []
if how == "next":
    while len(got) < count:
        h, d = r.next()
        assert h is not None
        got.append(1)
else:
    r.loop(count, lambda h, d: got.append(1))
print(len(got), flush=True)
"""

FLOOD_SENDER = r"""
import sys, wirelet
frame = bytes.fromhex("02000000000b02000000000a88b5") + bytes(46)
with wirelet.open_live("wla", 96, 0, 100) as tx:
    for _ in range(int(sys.argv[1])):
        tx.sendpacket(frame)
"""


def flood_syscalls(netns, count, how, tmp_path):
    """System calls of a reader process that reads count packets from a
    full ring, by name, as strace -c counts them."""
    out = tmp_path / f"strace-{how}-{count}"
    reader = subprocess.Popen(["ip", "netns", "exec", netns, "strace", "-c", "-f", "-o", str(out),
                               sys.executable, "-c", FLOOD_READER, str(count), how, "-"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline() == "ready\n"
    subprocess.run(["ip", "netns", "exec", netns, sys.executable, "-c", FLOOD_SENDER, str(count)],
                   check=True, timeout=120)
    reader.stdin.write("go\n")
    reader.stdin.close()
    assert reader.stdout.read() == f"{count}\n"
    assert reader.wait(60) == 0
    calls = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1].isidentifier() and fields[3].isdigit():
            calls[fields[-1]] = int(fields[3])
    # What the allocators ask of the kernel is no call of the capture's (the
    # sanitizer's holds freed memory back and maps more as packets go by).
    return {name: n for name, n in calls.items()
            if name not in ("total", "mmap", "munmap", "madvise", "brk", "mprotect")}


@pytest.mark.parametrize("how", ["next", "loop"])
def test_a_busy_capture_makes_no_system_calls_per_packet(netns, how, tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (make test installs it)")
    few, many = (flood_syscalls(netns, n, how, tmp_path) for n in (1_000, 200_000))
    # Start-up and set-up are the same for both runs; 199,000 more packets
    # may add no more than a handful of calls.
    assert sum(many.values()) - sum(few.values()) < 100, (few, many)
    assert many.get("poll", 0) <= 4


def test_a_veth_capture_is_not_read_from_its_own_callable(netns):
    got = in_netns(netns, f"""if True:
        import json, wirelet
        r = wirelet.open_live("wlb", 65535, 0, 100)
        r.setfilter("ether proto {ETHERTYPE:#x}")
        with wirelet.open_live("wla", 65535, 0, 100) as tx:
            tx.sendpacket(bytes.fromhex("02000000000b02000000000a{ETHERTYPE:04x}") + bytes(46))
        refused = []
        def callback(h, d):
            try:
                r.next()
            except wirelet.PcapError as exc:
                refused.append(str(exc))
        n = 0
        while n == 0:
            n = r.dispatch(1, callback)
        print(json.dumps([n, refused]))
        """)
    assert got[0] == 1 and len(got[1]) == 1 and "own callable" in got[1][0]


FLOOD_OF_NUMBERED_FRAMES = f"""if True:
    import json, struct, threading, time, wirelet
    count = 20000
    r = wirelet.create("wlb")
    r.set_buffer_size(16 << 20); r.set_timeout(50)
    assert r.activate() == 0
    r.setfilter("ether proto {ETHERTYPE:#x}")
    with wirelet.open_live("wla", 96, 0, 100) as tx:
        for i in range(count):
            tx.sendpacket(bytes.fromhex("02000000000b02000000000a{ETHERTYPE:04x}") + struct.pack(">I", i) + bytes(42))
    time.sleep(0.2)
    seen = []
    def take(h, d):
        seen.append(struct.unpack_from(">I", d, 14)[0])
        if len(seen) % 1000 == 0:
            r.breakloop()
    results = [r.dispatch(-1, take), r.loop(-1, take), r.dispatch(5000, take)]
    ended = []
    while len(seen) < count:
        seen.extend(struct.unpack_from(">I", d, 14)[0] for h, d in [r.next()] if h is not None)
        if len(seen) % 1500 == 0:
            r.breakloop()
            ended.append(r.next() == (None, b""))
    print(json.dumps([results, ended, seen == list(range(count)), r.stats()[1]]))
"""


def test_breakloop_during_a_flood_loses_and_repeats_no_packet(netns):
    results, ended, in_order, dropped = in_netns(netns, FLOOD_OF_NUMBERED_FRAMES)
    # A breakloop() with no read running ends the next() after it.
    assert results == [1000, None, 1000] and len(ended) == 11 and all(ended)
    assert in_order and dropped == 0


THREAD_BESIDE_A_FLOOD = r"""
import json, operator, signal, sys, threading, time, wirelet
count = int(sys.argv[1])
r = wirelet.create("wlb")
r.set_buffer_size(128 << 20); r.set_snaplen(96); r.set_timeout(100)
assert r.activate() == 0
r.setfilter("ether proto 0x88b5")
print("ready", flush=True)
sys.stdin.readline()   # the sender has filled the ring
ticks, done = [0], threading.Event()
def tick():   # always wants the lock: it runs only when the drain gives it up
    while not done.is_set():
        ticks[0] += 1
threading.Thread(target=tick).start()
time.sleep(0.05)
def drain_with_next():
    for _ in range(count):
        assert r.next()[0] is not None
progress = {}
for name, drain in (("next", drain_with_next), ("loop", lambda: r.loop(count, lambda h, d: None)),
                    ("loop_c", lambda: r.loop(count, operator.is_))):
    start, before = time.monotonic(), ticks[0]
    drain()
    progress[name] = [time.monotonic() - start, ticks[0] - before]
done.set()
def interrupt(*args):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.001)
try:
    r.loop(-1, operator.is_)   # Ctrl-C in the middle of the rest of the ring
except KeyboardInterrupt:
    left = r.dispatch(-1, operator.is_)
print(json.dumps([progress, left]), flush=True)
"""


def test_another_thread_and_ctrl_c_run_while_a_flood_is_drained(netns, tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the sender")
    flood = str(tmp_path / "flood")
    subprocess.run([compiler, "-O2", "-o", flood, os.path.join(REPO, "bench", "flood.c")], check=True)
    count = 200_000
    reader = subprocess.Popen(["ip", "netns", "exec", netns, sys.executable, "-c", THREAD_BESIDE_A_FLOOD,
                               str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline() == "ready\n"
    subprocess.run(["ip", "netns", "exec", netns, flood, "wla", str(3 * count + 50_000)], check=True, timeout=120)
    reader.stdin.write("go\n")
    reader.stdin.close()
    progress, left = json.loads(reader.stdout.read())
    assert reader.wait(60) == 0
    # The ticking thread gets the lock at the switch interval (5 ms), from a
    # Python callable and from a C one alike.
    assert all(ticks > 0 for seconds, ticks in progress.values()), progress
    # The signal handlers run during a flood too, however fast the callable.
    assert left > 0


def test_netlink_devices_wait_in_the_module(netns):
    # nflog is read with recv(): libpcap alone ignores the timeout and close().
    got = in_netns(netns, """if True:
        import json, threading, time, wirelet
        r = wirelet.open_live("nflog:7", 65535, 0, 100)
        start = time.monotonic()
        first = repr(r.next())
        took = time.monotonic() - start
        threading.Timer(0.2, r.close).start()
        print(json.dumps([first, took, r.loop(-1, print)]))
        """)
    assert got[0] == "(None, b'')" and 0.09 < got[1] < 1.0 and got[2] is None


NEGATIVE_TIMEOUT = r"""
import json, time, wirelet
took = []
for opened in ("open_live", "create"):
    if opened == "open_live":
        r = wirelet.open_live("lo", 65535, 0, -101)
    else:
        r = wirelet.create("lo")
        r.set_timeout(-101)
        r.activate()
    r.setfilter("udp dst port 9 and udp src port 9")
    assert r.getnonblock() == 1 and r.next() == (None, b"")
    r.setnonblock(0)  # libpcap's timeout is then the complement: 100 ms
    start = time.monotonic()
    assert r.next() == (None, b"")
    took.append(time.monotonic() - start)
print(json.dumps(took))
"""


def test_a_negative_timeout_starts_non_blocking_and_then_times_out():
    r = subprocess.run([sys.executable, "-c", NEGATIVE_TIMEOUT], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert all(0.09 < took < 1.0 for took in json.loads(r.stdout))


# Descriptors run out just as the handle is opened: every attempt fails
# cleanly or gives a handle whose reads time out.
OUT_OF_DESCRIPTORS = r"""
import json, os, resource, wirelet
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
filler = [os.open("/dev/null", os.O_RDONLY) for _ in range(8)]  # no holes below
top = max(int(fd) for fd in os.listdir("/proc/self/fd")) + 1
messages = []
for opened in ("open_live", "activate"):
    for spare in range(8):
        resource.setrlimit(resource.RLIMIT_NOFILE, (top + spare, hard))
        before = len(os.listdir("/proc/self/fd"))
        try:
            if opened == "open_live":
                r = wirelet.open_live("lo", 65535, 0, 100)
            else:
                r = wirelet.create("lo")
                r.set_timeout(100)
                if r.activate() < 0:
                    r.close()
                    continue
        except wirelet.PcapError as e:
            messages.append(str(e))
            assert len(os.listdir("/proc/self/fd")) == before
            continue
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        r.setfilter("udp dst port 9 and udp src port 9")
        assert r.next() == (None, b"")
        r.close()
        break
print(json.dumps(messages))
"""


def test_a_handle_without_a_wake_descriptor_is_refused():
    r = subprocess.run([sys.executable, "-c", OUT_OF_DESCRIPTORS], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    ours = "Couldn't make the eventfd that wakes waiting reads: Too many open files"
    assert json.loads(r.stdout).count(ours) == 2
