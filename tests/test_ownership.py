"""Who owns a handle, a stream and the memory Python sees: each case here
once crashed, corrupted or lost data. Probes that could crash run in a
child process."""
import fcntl
import gc
import io
import os
import socket
import subprocess
import sys
import threading
import time
import weakref

import pytest

import pcapfile
import wirelet
from conftest import SAMPLE, needs_root


def child(code, *args, timeout=60):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def records(path):
    out = subprocess.run(["tcpdump", "-n", "-tt", "-xx", "-r", path], capture_output=True, text=True, check=True)
    return out.stdout


def written_by_dump_open(source, tmp_path):
    path = str(tmp_path / "reference.pcap")
    with wirelet.open_offline(source) as r:
        d = r.dump_open(path)
        r.loop(-1, d.dump)
        d.close()
    with open(path, "rb") as f:
        return f.read()


ABANDONED_COMPILE = r"""
import io, signal, sys, time, weakref, wirelet
class Source(io.BytesIO):
    pass
src = Source(open(sys.argv[1], "rb").read())
gone = []
weakref.finalize(src, gone.append, 1)
r = wirelet.fopen_offline(src)
del src
def stop(*a):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 0.2)
hosts = " or ".join(f"host 10.0.{i // 250}.{i % 250 + 1}" for i in range(400))
try:
    r.setfilter(hosts)
    raise SystemExit("the compile was not cut short")
except KeyboardInterrupt:
    pass
r.close()
deadline = time.monotonic() + 120
while not gone and time.monotonic() < deadline:
    time.sleep(0.05)      # the compile ends meanwhile; its end is reaped here, under the lock
print(len(gone))
"""


def test_a_compile_given_up_on_leaves_the_close_to_the_lock_holder():
    # The handle, its stream and the file object are released once the
    # compile ends, by the interpreter's own thread.
    assert child(ABANDONED_COMPILE, SAMPLE, timeout=180) == "1\n"


KEPT_VIEW = r"""
import io, sys, wirelet
class Keeper(io.RawIOBase):
    def __init__(self, data):
        self.data, self.at, self.views = data, 0, []
    def readable(self):
        return True
    def readinto(self, b):
        self.views.append(b[:])            # a view of its own, kept past the call
        n = min(len(b), len(self.data) - self.at)
        b[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n
data = open(sys.argv[1], "rb").read()
keeper = Keeper(data)
with wirelet.fopen_offline(keeper) as r:
    first = [bytes(d) for h, d in r]
for _ in range(3):
    with wirelet.fopen_offline(io.BytesIO(data)) as r:
        h, d = r.next()
        for view in keeper.views:          # scribbles over whatever they reach
            view[:] = b"\xff" * len(view)
        again = [d] + [bytes(d) for h, d in r]
    assert again == first, "packets damaged through a kept view"
print(len(first))
"""


def test_a_view_kept_by_readinto_never_reaches_the_module_s_memory():
    assert child(KEPT_VIEW, SAMPLE) == "21\n"


def drained_dump(source, make_file):
    """Dumps source through a file object over a non-blocking pipe that is
    drained only when the Dumper says it would block; returns what came out."""
    rfd, wfd = os.pipe()
    fcntl.fcntl(wfd, fcntl.F_SETFL, os.O_NONBLOCK)
    fcntl.fcntl(rfd, fcntl.F_SETFL, os.O_NONBLOCK)
    fcntl.fcntl(wfd, 1031, 4096)  # F_SETPIPE_SZ: a small pipe fills at once
    out = bytearray()

    def drain():
        try:
            out.extend(os.read(rfd, 1 << 20))
        except BlockingIOError:
            pass

    def retry(call, *args):
        for _ in range(10000):
            try:
                return call(*args)
            except BlockingIOError:
                drain()
        raise AssertionError("never went through")
    f = make_file(wfd)
    with wirelet.open_offline(source) as r:
        d = r.dump_fopen(f)
        for h, data in r:
            try:
                d.dump(h, data)   # taken, whatever it raises: the rest goes later
            except BlockingIOError:
                drain()
        retry(d.flush)
        retry(d.close)
    retry(f.flush)
    f.close()
    drain()
    os.close(rfd)
    return bytes(out)


@pytest.mark.parametrize("buffering", [0, 8192], ids=["raw", "buffered"])
def test_a_non_blocking_file_object_gets_every_byte_once(capture, tmp_path, buffering):
    frames = [pcapfile.udp_frame(bytes([i % 251]) * (100 + i % 900)) for i in range(600)]
    source = capture(frames)
    expected = written_by_dump_open(source, tmp_path)
    got = drained_dump(source, lambda fd: open(fd, "wb", buffering=buffering))
    assert len(got) == len(expected) and got == expected


class Sink:
    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(bytes(data))
        return len(data)


def test_cycles_through_file_objects_are_collected_and_finished(tmp_path):
    expected = written_by_dump_open(SAMPLE, tmp_path)
    sink = Sink()
    with wirelet.open_offline(SAMPLE) as r:
        sink.dumper = r.dump_fopen(sink)
        r.loop(-1, sink.dumper.dump)
    chunks, alive = sink.chunks, weakref.ref(sink)
    del sink
    gc.collect()
    assert alive() is None and b"".join(chunks) == expected   # finished before it was freed

    class Source(io.BytesIO):
        pass
    src = Source(open(SAMPLE, "rb").read())
    src.reader = wirelet.fopen_offline(src)
    src.reader.next()
    alive = weakref.ref(src)
    del src
    gc.collect()
    assert alive() is None


def test_appending_cuts_off_a_torn_last_record(three, tmp_path):
    path, frames = three
    with open(path, "rb") as f:
        whole = f.read()
    torn = str(tmp_path / "torn.pcap")
    with open(torn, "wb") as f:
        f.write(whole[:-7])           # the last record cut short, as by a killed capture
    with wirelet.open_offline(path) as r:
        d = r.dump_open_append(torn)
        r.loop(-1, d.dump)
        d.close()
    with open(torn, "rb") as f:
        assert f.read() == whole[:len(whole) - 16 - len(frames[-1])] + whole[24:]
    assert records(torn).count("\t0x0000:") == 2 * len(frames) - 1
    # A record no reader gets past is refused, and the file left alone.
    broken = str(tmp_path / "broken.pcap")
    with open(broken, "wb") as f:
        f.write(whole[:24 + 8] + (1 << 30).to_bytes(4, "little") + whole[24 + 12:])
    with open(broken, "rb") as f:
        before = f.read()
    with wirelet.open_offline(path) as r, pytest.raises(
            wirelet.PcapError, match="^.*broken.pcap: the record at byte 24 cannot be read, cannot append to file$"):
        r.dump_open_append(broken)
    with open(broken, "rb") as f:
        assert f.read() == before


def test_ftell_of_an_appending_dumper_counts_the_other_writer(three, tmp_path):
    path, _ = three
    out = str(tmp_path / "shared.pcap")
    with wirelet.open_offline(path) as r:
        h, data = r.next()
        first, second = r.dump_open_append(out), r.dump_open_append(out)
    for d in (first, second, first, second):
        d.dump(h, data)
        d.flush()
        assert d.ftell() == os.path.getsize(out)   # where its record ends
    first.close()
    second.close()
    assert records(out).count("\t0x0000:") == 4


@needs_root
@pytest.mark.parametrize("how", ["next", "iteration", "loop", "create"])
def test_no_timeout_hands_each_packet_over_when_it_comes(how):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    port = rx.getsockname()[1]
    if how == "create":
        r = wirelet.create("lo")
        assert r.set_timeout(0) == 0 and r.activate() == 0
    else:
        r = wirelet.open_live("lo", 65535, 0, 0)
    r.setfilter(f"udp dst port {port}")
    assert r.getnonblock() == 0
    got = []
    if how == "loop":
        read = lambda: r.loop(3, lambda h, d: got.append(time.monotonic()))
    elif how == "iteration":
        def read():
            for h, d in r:
                got.append(time.monotonic())
                if len(got) == 3:
                    break
    else:
        def read():
            while len(got) < 3:
                if r.next()[0] is not None:
                    got.append(time.monotonic())
    reader = threading.Thread(target=read)
    reader.start()
    sent = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        for _ in range(3):
            time.sleep(0.2)
            sent.append(time.monotonic())
            tx.sendto(b"now", ("127.0.0.1", port))
    reader.join(5)
    r.close()
    rx.close()
    assert len(got) == 3 and all(g - s < 0.1 for g, s in zip(got, sent)), [g - s for g, s in zip(got, sent)]


DAEMON_AT_EXIT = r"""
import os, socket, sys, threading, time, wirelet
how = sys.argv[1]
def traffic(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        while True:
            tx.sendto(b"x", ("127.0.0.1", port))
            time.sleep(0.0005)
if how == "live":
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); rx.bind(("127.0.0.1", 0))
    port = rx.getsockname()[1]
    r = wirelet.open_live("lo", 256, 0, 1)
    r.setfilter(f"udp dst port {port}")
    threading.Thread(target=traffic, args=(port,), daemon=True).start()
else:
    rfd, wfd = os.pipe()
    data = open(sys.argv[2], "rb").read()
    record = data[24:24 + 16 + int.from_bytes(data[32:36], "little")]
    def feed():
        os.write(wfd, data[:24])
        while True:
            os.write(wfd, record); time.sleep(0.0005)
    threading.Thread(target=feed, daemon=True).start()
    r = wirelet.open_offline(f"/dev/fd/{rfd}")
kept = []
threading.Thread(target=lambda: r.loop(-1, lambda h, d: kept.append(len(d))), daemon=True).start()
for _ in range(4):
    threading.Thread(target=lambda: [r.stats() if how == "live" else None for _ in iter(int, 1)], daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("how", [pytest.param("live", marks=needs_root), "pipe"])
def test_daemon_threads_reading_at_exit_end_cleanly(how):
    # Each ends inside a read, without the lock: nothing may touch a
    # reference count or a record on the way out.
    for _ in range(3):
        assert child(DAEMON_AT_EXIT, how, SAMPLE) == "exiting\n"
