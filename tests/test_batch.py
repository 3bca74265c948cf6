"""Batches: next_batch() against next() on every kind of file, the memory a
batch owns, reads cut short, BPF masks against tcpdump, the Arrow export as
a foreign consumer sees it through the C interface, and a live flood."""
import ctypes
import gc
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import threading
import time

import pytest

import pcapfile
import wirelet
from conftest import REPO, SAMPLE, needs_root

NANO = wirelet.PCAP_TSTAMP_PRECISION_NANO
CORPUS = os.path.join(os.path.dirname(__file__), "corpus")


def pairs(reader):
    return [(h.getts(), h.getts_ns(), h.getcaplen(), h.getlen(), d) for h, d in reader]


def batches(reader, count):
    out = []
    while True:
        batch = reader.next_batch(count)
        if not len(batch):
            return out
        out.append(batch)


def pcapng_far_future(path):
    """A pcapng file whose second packet is stamped in 2300, past what int64
    nanoseconds since the Epoch hold (microsecond resolution)."""
    def block(kind, body):
        return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))
    frame = pcapfile.udp_frame(b"future")  # a block is a multiple of 4 bytes
    blob = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)) + block(1, struct.pack("<HHI", 1, 0, 65535))
    for micros in (1_700_000_000_123_456, 10_413_792_000_000_001):
        blob += block(6, struct.pack("<IIIII", 0, micros >> 32, micros & 0xFFFFFFFF, len(frame), len(frame)) + frame)
    path.write_bytes(blob)
    return str(path)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """(path, precision) of every kind of file a batch must read as next() does."""
    tmp = tmp_path_factory.mktemp("batch")
    nano = tmp / "nano.pcap"
    with open(nano, "wb") as f:
        f.write(pcapfile.global_header(magic=0xA1B23C4D))
        for i, frame in enumerate(pcapfile.mixed_frames()[:30]):
            f.write(pcapfile.record(frame, ts=(1_700_000_000 + i, (i * 123_456_789 + 7) % 10**9)))
    # Seconds of 2038 to 2106, which libpcap reads as negative, and a
    # fraction past a second, both as a file may hold them.
    odd = pcapfile.write(tmp / "odd.pcap", [((2**31 + 5, 999_999), b"a" * 60), ((7, 2_000_001), b"b" * 61),
                                            ((2**32 - 1, 0), b"c" * 62), ((1, 1), b"")])
    return [(SAMPLE, 0), (str(nano), NANO), (str(nano), 0), (os.path.join(CORPUS, "pcapng-valid.pcapng"), 0),
            (odd, 0), (pcapng_far_future(tmp / "far.pcapng"), 0)]


def test_batches_hold_what_next_gives(files):
    for path, precision in files:
        expected = pairs(wirelet.open_offline_with_tstamp_precision(path, precision))
        for count in (1, 3, 1000):
            got = batches(wirelet.open_offline_with_tstamp_precision(path, precision), count)
            assert [len(b) for b in got[:-1]] == [count] * (len(got) - 1) and 0 < len(got[-1]) <= count
            assert [p for b in got for p in pairs(b)] == expected, (path, count)
            assert [pairs([b[i], b[i - len(b)]])[0] for b in got for i in range(len(b))] == expected
            caplen = [n for b in got for n in b.caplen.tolist()]
            assert caplen == [e[2] for e in expected] and [n for b in got for n in b.len.tolist()] == [e[3] for e in expected]
            # Timestamps exact, as getts_ns() gives them, but where 64 bits cannot hold them.
            ts = [t for b in got for t in b.ts.tolist()]
            assert [t for t, e in zip(ts, expected) if e[1] < 2**63] == [e[1] for e in expected if e[1] < 2**63]
            for b in got:
                offsets = b.offsets.tolist()
                assert offsets[0] == 0 and [offsets[i + 1] - offsets[i] for i in range(len(b))] == b.caplen.tolist()
                assert bytes(b.data) == b"".join(d for _, d in b)
        with pytest.raises(IndexError, match="^batch index out of range$"):
            got[0].__getitem__(got[0].__len__())


def test_next_batch_takes_a_count_a_filter_and_a_readable_handle(three):
    path, frames = three
    r = wirelet.open_offline(path)
    for bad, error in ((0, ValueError), (-3, ValueError), ("2", TypeError), (2**70, OverflowError)):
        with pytest.raises(error):
            r.next_batch(bad)
    with pytest.raises(TypeError):
        r.next_batch()
    r.setfilter("udp dst port 1020")
    assert [d for _, d in r.next_batch(10)] == [frames[1]]
    assert len(r.next_batch(10)) == 0 and len(r.next_batch(1)) == 0
    r.close()
    with pytest.raises(ValueError, match="^pcap is closed$"):
        r.next_batch(1)
    with pytest.raises(wirelet.PcapError, match="pcap_open_dead"):
        wirelet.open_dead(1, 65535).next_batch(5)
    assert len(wirelet.create("lo").next_batch(5)) == 0   # not activated: nothing, as next() gives


def test_the_memory_is_the_batch_s_own(three):
    path, frames = three
    r = wirelet.open_offline(path)
    batch = r.next_batch(10)
    r.close()
    del r
    gc.collect()
    assert [d for _, d in batch] == frames   # outlives its Reader
    data, ts = batch.data, batch.ts
    assert (data.readonly, data.format, ts.format, ts.itemsize, batch.caplen.format, batch.offsets.format) == \
        (True, "B", "q", 8, "I", "i")
    with pytest.raises(TypeError):
        ctypes.c_char.from_buffer(batch.caplen)   # read-only, for ctypes as for anyone
    del batch
    gc.collect()
    assert bytes(data) == b"".join(frames) and ts.tolist() == [(1_700_000_000 + i) * 10**9 + i * 1000 for i in range(3)]


class Flaky(io.RawIOBase):
    """A file object that raises once, after some bytes, then goes on."""

    def __init__(self, blob, fail_at):
        self.blob, self.at, self.fail_at = blob, 0, fail_at

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.fail_at is not None and self.at >= self.fail_at:
            self.fail_at = None
            raise ConnectionResetError("flaky")
        n = min(len(buffer), 100, len(self.blob) - self.at)
        buffer[:n] = self.blob[self.at:self.at + n]
        self.at += n
        return n


def test_a_read_error_keeps_the_packets_read_before_it(tmp_path):
    with open(SAMPLE, "rb") as f:
        blob = f.read()
    expected = pairs(wirelet.open_offline(SAMPLE))
    # The file object's exception comes out unchanged; the packets before it
    # come with the next call, and the read goes on where the file left off.
    r = wirelet.fopen_offline(Flaky(blob, 1200))
    with pytest.raises(ConnectionResetError, match="flaky"):
        r.next_batch(100)
    assert [p for b in batches(r, 100) for p in pairs(b)] == expected
    # libpcap's error at a record cut short: the held packets, fewer at a time
    # if asked for fewer, then the end.
    truncated = tmp_path / "truncated.pcap"
    truncated.write_bytes(blob[:-10])
    with pytest.raises(wirelet.PcapError, match="truncated"):
        wirelet.open_offline(str(truncated)).loop(-1, lambda h, d: None)
    r = wirelet.open_offline(str(truncated))
    with pytest.raises(wirelet.PcapError, match="truncated"):
        r.next_batch(100)
    got = [r.next_batch(7), r.next_batch(100), r.next_batch(100)]
    assert [len(b) for b in got] == [7, 13, 0]
    assert [p for b in got for p in pairs(b)] == expected[:20]


def test_a_mask_selects_what_filter_and_tcpdump_select(tmp_path):
    expressions = ["udp", "tcp port 9 or icmp6", "ip6", "greater 100", "tcp[tcpflags] & tcp-syn != 0"]
    r = wirelet.open_offline(SAMPLE)
    batch = r.next_batch(1000)
    for expr in expressions:
        for prog in (wirelet.BPFProgram(expr), wirelet.compile(wirelet.DLT_EN10MB, 65535, expr, 1, 0)):
            assert list(prog.filter(batch)) == [int(prog.filter(d) != 0) for _, d in batch], expr
    # Packets cut short: the mask sees the wire length, as tcpdump's selection does.
    cut = pcapfile.write(tmp_path / "cut.pcap", [((1_700_000_000, i), d[:60], len(d)) for i, (_, d) in enumerate(batch)])
    cut_batch = wirelet.open_offline(cut).next_batch(1000)
    for expr in expressions:
        out = subprocess.run(["tcpdump", "-n", "-tt", "-r", cut, expr], capture_output=True, text=True, check=True)
        chosen = [int(line.split()[0].split(".")[1]) for line in out.stdout.splitlines()]
        mask = wirelet.compile(wirelet.DLT_EN10MB, 65535, expr, 1, 0).filter(cut_batch)
        assert [i for i, m in enumerate(mask) if m] == chosen, expr
    assert wirelet.BPFProgram("udp").filter(wirelet.open_offline(SAMPLE).next_batch(1)) == b"\x00"


# ---------------------------------------------------------------------------
# The Arrow C interface as a consumer in C sees it.

class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


ArrowSchema._fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
                        ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
                        ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
                        ("dictionary", ctypes.POINTER(ArrowSchema)),
                        ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))),
                        ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                       ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
                       ("buffers", ctypes.POINTER(ctypes.c_void_p)),
                       ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
                       ("dictionary", ctypes.POINTER(ArrowArray)),
                       ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))),
                       ("private_data", ctypes.c_void_p)]


class ArrowArrayStream(ctypes.Structure):
    pass


ArrowArrayStream._fields_ = [
    ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))),
    ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))),
    ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))),
    ("private_data", ctypes.c_void_p)]

capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype, capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


def address(view):
    buffer = PyBuffer()
    assert ctypes.pythonapi.PyObject_GetBuffer(ctypes.py_object(view), ctypes.byref(buffer), 0) == 0
    ctypes.pythonapi.PyBuffer_Release(ctypes.byref(buffer))
    return buffer.buf


def test_the_arrow_export_points_into_the_batch_and_outlives_whoever_holds_it(files):
    path = files[-1][0]   # its second timestamp is null
    batch = wirelet.open_offline(path).next_batch(10)
    schema_capsule, array_capsule = batch.__arrow_c_array__(requested_schema=None)
    schema = ArrowSchema.from_address(capsule_pointer(schema_capsule, b"arrow_schema"))
    fields = [schema.children[i][0] for i in range(schema.n_children)]
    assert (schema.format, [(f.name, f.format, f.flags) for f in fields]) == (
        b"+s", [(b"ts", b"tsn:UTC", 2), (b"caplen", b"I", 0), (b"len", b"I", 0), (b"data", b"z", 0)])
    assert ArrowSchema.from_address(capsule_pointer(batch.__arrow_c_schema__(), b"arrow_schema")).n_children == 4
    array = ArrowArray.from_address(capsule_pointer(array_capsule, b"arrow_array"))
    children = [array.children[i][0] for i in range(4)]
    assert (array.length, [(c.length, c.null_count, c.n_buffers) for c in children]) == (
        2, [(2, 1, 2), (2, 0, 2), (2, 0, 2), (2, 0, 3)])
    assert ctypes.string_at(children[0].buffers[0], 1)[0] & 3 == 1   # the validity bits of ts
    columns = [batch.ts, batch.caplen, batch.len, batch.offsets]
    assert [c.buffers[1] for c in children] == [address(v) for v in columns]
    assert children[3].buffers[2] == address(batch.data)
    # A consumer moves the data field out and releases the rest: the batch
    # stays alive for that field alone, whoever else lets go of it.
    data = ArrowArray()
    ctypes.pointer(data)[0] = children[3]
    array.children[3][0].release = type(array.release)()
    del columns, children
    held = sys.getrefcount(batch)
    array.release(ctypes.byref(array))
    del array_capsule, schema_capsule
    assert sys.getrefcount(batch) == held
    expected = bytes(batch.data)
    del batch
    gc.collect()
    assert ctypes.string_at(data.buffers[2], len(expected)) == expected
    data.release(ctypes.byref(data))
    assert not data.release


def read_stream(capsule, thread=False):
    """Drains an ArrowArrayStream through its callbacks, on another thread
    when asked, as a foreign consumer does: lengths of its arrays, and the
    error code and text that ended it, if any."""
    stream = ArrowArrayStream.from_address(capsule_pointer(capsule, b"arrow_array_stream"))
    out = {"lengths": [], "error": None}

    def drain():
        schema = ArrowSchema()
        assert stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) == 0 and schema.n_children == 4
        schema.release(ctypes.byref(schema))
        while True:
            array = ArrowArray()
            code = stream.get_next(ctypes.byref(stream), ctypes.byref(array))
            if code != 0:
                out["error"] = (code, stream.get_last_error(ctypes.byref(stream)).decode())
                return
            if not array.release:
                return
            out["lengths"].append(array.length)
            array.release(ctypes.byref(array))
    if thread:
        worker = threading.Thread(target=drain)
        worker.start()
        worker.join()
    else:
        drain()
    return out


def test_a_reader_streams_what_is_left_once_asked(tmp_path):
    r = wirelet.open_offline(SAMPLE)
    first = r.__arrow_c_stream__()
    second = r.__arrow_c_stream__(None)
    assert r.next()[0] is not None   # neither stream has read anything
    del r
    gc.collect()   # the streams keep their Reader
    assert read_stream(first, thread=True) == {"lengths": [20], "error": None}
    assert read_stream(second) == {"lengths": [], "error": None}
    r = wirelet.open_offline(SAMPLE)
    stream = r.__arrow_c_stream__()
    r.close()
    assert read_stream(stream) == {"lengths": [], "error": None}
    with pytest.raises(ValueError, match="^pcap is closed$"):
        r.__arrow_c_stream__()
    with pytest.raises(TypeError):
        wirelet.open_offline(SAMPLE).__arrow_c_stream__(None, None)
    # A read error is the stream's error text, and its packets stay with the Reader.
    truncated = tmp_path / "truncated.pcap"
    with open(SAMPLE, "rb") as f:
        truncated.write_bytes(f.read()[:-10])
    r = wirelet.open_offline(str(truncated))
    got = read_stream(r.__arrow_c_stream__(), thread=True)
    assert got["lengths"] == [] and got["error"][0] != 0 and got["error"][1].startswith("PcapError: truncated")
    assert len(r.next_batch(100)) == 20


# ---------------------------------------------------------------------------
# Live.

FLOOD_READER = r"""
import json, sys, wirelet
count = int(sys.argv[1])
r = wirelet.create("wlb")
r.set_buffer_size(64 << 20); r.set_snaplen(128); r.set_timeout(100)
assert r.activate() == 0
r.setfilter("ether proto 0x88b5")
print("ready", flush=True)
sys.stdin.readline()   # the sender has filled the ring
sizes, lengths, last = [], 0, 0
while sum(sizes) < count:
    b = r.next_batch(4096)
    sizes.append(len(b))
    data, offsets = b.data, b.offsets
    lengths += sum(b.caplen.tolist())
    last += sum(data[o - 1] for o in offsets.tolist()[1:])
print(json.dumps([sizes, lengths, last, len(r.next_batch(4096))]))
"""


@needs_root
def test_a_live_batch_drains_a_flood(netns, tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the sender")
    flood = str(tmp_path / "flood")
    subprocess.run([compiler, "-O2", "-o", flood, os.path.join(REPO, "bench", "flood.c")], check=True)
    count = 60_000
    reader = subprocess.Popen(["ip", "netns", "exec", netns, sys.executable, "-c", FLOOD_READER, str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline() == "ready\n"
    subprocess.run(["ip", "netns", "exec", netns, flood, "wla", str(count)], check=True, timeout=120)
    time.sleep(0.3)  # the kernel hands the last block over after its timeout
    reader.stdin.write("go\n")
    reader.stdin.close()
    sizes, lengths, last, after = json.loads(reader.stdout.read())
    assert reader.wait(60) == 0
    # Every frame once, as flood.c numbers them, in full batches, then a timeout.
    assert sum(sizes) == count and lengths == sum(60 + i % 41 for i in range(count))
    assert last == sum(i % 256 for i in range(count)) and after == 0
    assert len(sizes) <= count // 4096 + 2


@needs_root
def test_live_batches_on_lo_hold_what_next_gives(lo_traffic):
    got = None
    with wirelet.open_live("lo", 65535, 0, 100) as r:
        r.setfilter(f"udp dst port {lo_traffic.port}")
        while got is None or len(got) == 0:
            got = r.next_batch(8)
        for header, data in got:
            assert data.endswith(b"wirelet-test") and header.getlen() == len(data) == 14 + 20 + 8 + 12
