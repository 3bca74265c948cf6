"""async for over a Reader: what it yields from files, FIFOs, file objects and
lo, how it waits in the event loop, and how it ends, is cancelled and gives
the Reader back."""
import asyncio
import gc
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import pcapfile
import wirelet
from conftest import SAMPLE, needs_root

QUIET = "udp dst port 9 and udp src port 9"  # nothing on lo sends that
FRAMES = [pcapfile.udp_frame(bytes([i]) * (20 + i)) for i in range(40)]
RECORDS = [pcapfile.record(f, ts=(i, 0)) for i, f in enumerate(FRAMES)]


def pairs(reader):
    """What next() hands over, to the end."""
    out = []
    while True:
        h, d = reader.next()
        if h is None:
            return out
        out.append((h.getts(), h.getcaplen(), h.getlen(), d))


async def apairs(reader, count=None):
    out = []
    async for h, d in reader:
        out.append((h.getts(), h.getcaplen(), h.getlen(), d))
        if len(out) == count:
            break
    return out


@pytest.fixture
def fifo(tmp_path):
    """(path, descriptor that feeds it): a FIFO holding a file header, opened
    for both directions so that neither side's open waits."""
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    feed = os.open(path, os.O_RDWR)
    os.write(feed, pcapfile.global_header())
    yield path, feed
    try:
        os.close(feed)
    except OSError:
        pass


class Trickle:
    """A file object without fileno() that answers None between short pieces."""

    def __init__(self, blob):
        self.blob, self.pos, self.calls = blob, 0, 0

    def read(self, n):
        self.calls += 1
        if self.calls % 3 and self.pos < len(self.blob):
            return None
        piece = self.blob[self.pos:self.pos + 37]
        self.pos += len(piece)
        return piece


def test_files_fifos_and_file_objects_give_what_next_gives(tmp_path, fifo):
    blob = pcapfile.global_header() + b"".join(RECORDS)
    path = tmp_path / "f.pcap"
    path.write_bytes(blob)
    for source in (SAMPLE, str(path)):
        assert asyncio.run(apairs(wirelet.open_offline(source))) == pairs(wirelet.open_offline(source))
    expected = pairs(wirelet.open_offline(str(path)))

    # A FIFO fed in torn pieces, and a non-blocking pipe read through a file
    # object, both waited for in the loop while a ticker runs.
    path_f, feed = fifo
    rd, wr = os.pipe()
    os.set_blocking(rd, False)
    os.write(wr, blob[:24])

    def feeder():
        for record in RECORDS:
            for piece in (record[:10], record[10:]):
                os.write(feed, piece)
                os.write(wr, piece)
                time.sleep(0.001)
        os.close(feed)
        os.close(wr)

    async def both():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.001)
                ticks += 1
        ticker = asyncio.create_task(tick())
        with open(rd, "rb", buffering=0) as piped:
            got = await asyncio.gather(apairs(wirelet.open_offline(path_f)), apairs(wirelet.fopen_offline(piped)))
        ticker.cancel()
        return got, ticks
    threading.Thread(target=feeder).start()
    (from_fifo, from_pipe), ticks = asyncio.run(both())
    assert from_fifo == from_pipe == expected and ticks > 20
    # A file object with no descriptor to watch is asked again in short sleeps.
    assert asyncio.run(apairs(wirelet.fopen_offline(Trickle(blob)))) == expected


@needs_root
def test_a_flood_on_lo_comes_as_next_sees_it():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        sink.bind(("127.0.0.1", 0))
        port = sink.getsockname()[1]
        readers = [wirelet.open_live("lo", 65535, 0, 100) for _ in range(2)]
        for r in readers:
            r.setfilter(f"udp dst port {port}")
        for i in range(600):  # more than one ring block of lo's 64 KiB frames
            tx.sendto(b"%04d" % i * 20, ("127.0.0.1", port))
        got = asyncio.run(apairs(readers[0], 600))
        seen = []
        while len(seen) < 600:
            h, d = readers[1].next()
            if h is not None:
                seen.append((h.getts(), h.getcaplen(), h.getlen(), d))
        # Each socket stamps its own copy: the times may differ by a microsecond.
        assert [p[1:] for p in got] == [p[1:] for p in seen]
        assert [int(d[42:46]) for *_, d in got] == list(range(600)) and got == sorted(got)


async def spaced_latencies(reader, port, count=20):
    """Seconds from the sending of each of count datagrams, 10 ms apart, to
    its delivery by async for."""
    sent, latencies = {}, []

    async def send():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            for i in range(count):
                sent[i] = time.monotonic()
                tx.sendto(b"%04d" % i, ("127.0.0.1", port))
                await asyncio.sleep(0.01)
    sender = asyncio.create_task(send())
    async for h, d in reader:
        latencies.append(time.monotonic() - sent[int(d[42:46])])
        if len(latencies) == count:
            break
    await sender
    return latencies


# Immediate mode hands each packet over at once; with no timeout (0) the
# module gives libpcap -1, so the kernel retires a block after a timeout of
# its own (8 ms on lo) rather than never.
@needs_root
@pytest.mark.parametrize("immediate, to_ms, within", [(1, 1000, 0.010), (0, 0, 0.100)])
def test_spaced_datagrams_come_at_once_in_immediate_mode_and_without_a_timeout(immediate, to_ms, within):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        r = wirelet.create("lo")
        r.set_timeout(to_ms)
        r.set_immediate_mode(immediate)
        assert r.activate() >= 0
        r.setfilter(f"udp dst port {sink.getsockname()[1]}")
        latencies = asyncio.run(asyncio.wait_for(spaced_latencies(r, sink.getsockname()[1]), 5))
        r.close()
    assert len(latencies) == 20 and max(latencies) < within, latencies


@needs_root
def test_the_timeout_wakes_a_quiet_iteration_while_other_tasks_run():
    r = wirelet.open_live("lo", 65535, 0, 100)
    r.setfilter(QUIET)
    fd = r.getfd()

    async def main():
        loop = asyncio.get_running_loop()
        waits, ticks = 0, 0
        add_reader = loop.add_reader

        def counted(watched, *args):
            nonlocal waits
            waits += watched == fd
            return add_reader(watched, *args)
        loop.add_reader = counted  # type: ignore[method-assign]

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.001)
                ticks += 1
        ticker = asyncio.create_task(tick())
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(apairs(r), 0.55)
        ticker.cancel()
        return waits, ticks
    # A wait of its own for each 100 ms, and the ticker ran throughout.
    waits, ticks = asyncio.run(main())
    assert 5 <= waits <= 7 and ticks > 50
    r.close()


def test_cancelled_during_a_wait_the_next_read_loses_nothing(fifo):
    path, feed = fifo
    r = wirelet.open_offline(path)
    os.write(feed, RECORDS[0] + RECORDS[1][:25])

    async def main():
        got = []

        async def take():
            async for h, d in r:
                got.append(d)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(take(), 0.2)
        # Waiting on the second record's rest: cancelled, and out of the loop.
        assert got == FRAMES[:1] and not asyncio.get_running_loop().remove_reader(r.getfd())
    asyncio.run(main())
    os.write(feed, RECORDS[1][25:] + RECORDS[2])
    assert r.next()[1] == FRAMES[1]
    os.close(feed)
    assert [d for *_, d in asyncio.run(apairs(r))] == FRAMES[2:3]


# How the iteration is stopped, and from where.
async def later(call):
    await asyncio.sleep(0.1)
    call()


STOPS = {"task": lambda loop, call: loop.create_task(later(call)),
         "thread": lambda loop, call: threading.Timer(0.1, call).start(),
         "handler": lambda loop, call: (signal.signal(signal.SIGALRM, lambda *a: call()),
                                        signal.setitimer(signal.ITIMER_REAL, 0.1))}


@pytest.mark.parametrize("where", STOPS)
@pytest.mark.parametrize("how", ["close", "breakloop"])
@pytest.mark.parametrize("source", ["fifo", pytest.param("lo", marks=needs_root)])
def test_close_and_breakloop_from_a_task_a_thread_or_a_handler_end_the_iteration(fifo, source, how, where):
    if source == "fifo":
        r = wirelet.open_offline(fifo[0])
    else:
        r = wirelet.open_live("lo", 65535, 0, 0)
        r.setfilter(QUIET)
    fd = r.getfd()

    async def main():
        loop = asyncio.get_running_loop()
        STOPS[where](loop, lambda: (stopped.append(time.monotonic()), getattr(r, how)()))
        got = await apairs(r)
        return got, time.monotonic(), loop.remove_reader(fd)
    stopped = []
    try:
        got, ended, registered = asyncio.run(main())
    finally:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    # Closing a live handle takes libpcap a few tens of milliseconds itself.
    assert got == [] and not registered and ended - stopped[0] < 0.1
    if how == "breakloop" and source == "fifo":
        os.write(fifo[1], RECORDS[0])
        os.close(fifo[1])
        assert [d for *_, d in asyncio.run(apairs(r))] == FRAMES[:1]


CTRL_C = r"""
import asyncio, os, sys
sys.path.insert(0, sys.argv[2])
import pcapfile, wirelet
feed = os.open(sys.argv[1], os.O_RDWR)
os.write(feed, pcapfile.global_header())
r = wirelet.open_offline(sys.argv[1])
async def main():
    print("waiting", flush=True)
    async for h, d in r:
        pass
try:
    asyncio.run(main())
except KeyboardInterrupt:
    os.write(feed, pcapfile.record(b"after"))
    print("interrupted, then", r.next()[1], flush=True)
"""


def test_ctrl_c_while_the_loop_waits_reaches_asyncio_run(tmp_path):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C, path, os.path.dirname(__file__)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "waiting\n"
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=20)
    assert out == "interrupted, then b'after'\n" and proc.returncode == 0, err


def test_one_operation_at_a_time_and_the_claim_always_comes_back(fifo):
    path, feed = fifo
    r = wirelet.open_offline(path)
    assert r.__aiter__() is r

    async def main():
        loop = asyncio.get_running_loop()
        task = asyncio.create_task(r.__anext__())
        await asyncio.sleep(0.05)
        for call in (r.next, lambda: r.setfilter("udp"), lambda: r.dispatch(1, print)):
            with pytest.raises(wirelet.PcapError, match="an async iteration waits"):
                call()
        with pytest.raises(wirelet.PcapError, match="an async iteration waits"):
            await anext(r)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # An awaitable started by hand and dropped unawaited gives all back.
        step = r.__anext__()
        future = step.send(None)
        assert isinstance(future, asyncio.Future) and step.send(None) is future
        del step
        gc.collect()
        assert not loop.remove_reader(r.getfd())
        os.write(feed, RECORDS[0])
        return await anext(r)
    assert asyncio.run(main())[1] == FRAMES[0]
    # A loop closed with a step still waiting in it.
    loop = asyncio.new_event_loop()
    task = loop.create_task(r.__anext__())
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()
    del task
    gc.collect()
    os.write(feed, RECORDS[1])
    assert r.next()[1] == FRAMES[1]
    r.close()
    with pytest.raises(ValueError, match="pcap is closed"):
        r.__aiter__()
    assert asyncio.run(anext(r, "ended")) == "ended"


def test_a_forked_child_lets_go_without_touching_the_parent_s_loop(fifo):
    path, feed = fifo
    r = wirelet.open_offline(path)

    async def main():
        task = asyncio.create_task(anext(r))
        await asyncio.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            # The step's claim is gone here: close() releases the FIFO at
            # once; the step, closed, leaves the epoll it shares with the
            # parent alone.
            fd = r.getfd()
            task.get_coro().close()
            r.close()
            try:
                os.fstat(fd)
            except OSError:
                os._exit(0)
            os._exit(1)
        assert os.waitpid(pid, 0)[1] == 0
        os.write(feed, RECORDS[0])
        return await asyncio.wait_for(task, 5)
    assert asyncio.run(main())[1] == FRAMES[0]


def test_a_long_file_holds_no_other_task_up(capture):
    path = capture([pcapfile.udp_frame(b"t" * 60)] * 100_000)

    async def main():
        cpu, packets, turns = [], 0, []

        async def ticker():  # every millisecond
            while True:
                cpu.append(time.thread_time())
                await asyncio.sleep(0.001)

        async def every_turn():  # at each turn of the loop
            while True:
                turns.append(packets)
                await asyncio.sleep(0)
        tasks = [asyncio.create_task(ticker()), asyncio.create_task(every_turn())]
        await asyncio.sleep(0.005)
        async for h, d in wirelet.open_offline(path):
            packets += 1
        for t in tasks:
            t.cancel()
        return packets, max(b - a for a, b in zip(cpu, cpu[1:])), max(b - a for a, b in zip(turns, turns[1:]))
    packets, held_up, most_packets_between_turns = asyncio.run(main())
    # The processor time the loop spent between two ticks: the machine's
    # other work does not count.
    assert packets == 100_000 and held_up < 0.005 and most_packets_between_turns <= 256
