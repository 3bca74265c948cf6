"""Batches and Readers as pyarrow, polars, DuckDB and numpy read them: the
values next() gives, in the batch's own memory."""
import gc
import os

import pytest

import wirelet
from conftest import SAMPLE

# Installed with the test dependencies of the default interpreter; the other
# interpreters, which run the matrix tests only, collect this file too.
duckdb = pytest.importorskip("duckdb")
np = pytest.importorskip("numpy")
polars = pytest.importorskip("polars")
pyarrow = pytest.importorskip("pyarrow")

NANO = wirelet.PCAP_TSTAMP_PRECISION_NANO


def expected(path=SAMPLE, precision=0):
    return [(h.getts_ns(), h.getcaplen(), h.getlen(), d)
            for h, d in wirelet.open_offline_with_tstamp_precision(path, precision)]


def address(view):
    return np.frombuffer(view, np.uint8).ctypes.data


def test_pyarrow_polars_and_numpy_read_a_batch_where_it_lies():
    batch = wirelet.open_offline(SAMPLE).next_batch(100)
    columns = {name: address(getattr(batch, name)) for name in ("ts", "caplen", "len", "offsets", "data")}
    record_batch = pyarrow.record_batch(batch)
    frame = polars.DataFrame(batch)
    ts, caplen = np.asarray(batch.ts), np.asarray(batch.caplen)
    del batch
    gc.collect()   # each of them keeps the memory alive
    assert record_batch.schema == pyarrow.schema([
        pyarrow.field("ts", pyarrow.timestamp("ns", "UTC")), pyarrow.field("caplen", pyarrow.uint32(), False),
        pyarrow.field("len", pyarrow.uint32(), False), pyarrow.field("data", pyarrow.binary(), False)])
    rows = list(zip(record_batch.column("ts").cast(pyarrow.int64()).to_pylist(), *(
        record_batch.column(name).to_pylist() for name in ("caplen", "len", "data"))))
    assert rows == expected() == list(zip(frame["ts"].cast(polars.Int64).to_list(), frame["caplen"].to_list(),
                                          frame["len"].to_list(), frame["data"].to_list()))
    assert (ts.dtype, caplen.dtype, ts.tolist()) == (np.int64, np.uint32, [r[0] for r in rows])
    # No copy: the libraries' buffers are the batch's.
    assert [record_batch.column(n).buffers()[1].address for n in ("ts", "caplen", "len", "data")] == \
        [columns[n] for n in ("ts", "caplen", "len", "offsets")]
    assert record_batch.column("data").buffers()[2].address == columns["data"]
    assert [frame[n].to_numpy().ctypes.data for n in ("caplen", "len")] == [columns["caplen"], columns["len"]]
    views = frame.to_arrow(compat_level=polars.CompatLevel.newest()).column("data").chunks[0].buffers()
    assert views[2].address == columns["data"]   # polars keeps the bytes, and makes views of them
    assert (ts.ctypes.data, caplen.ctypes.data) == (columns["ts"], columns["caplen"])


def test_a_reader_is_a_table_to_pyarrow_and_duckdb(tmp_path):
    # A nanosecond file and pcapng, read through the stream as next() reads them.
    nano = str(tmp_path / "nano.pcap")
    with wirelet.open_offline_with_tstamp_precision(SAMPLE, NANO) as r:
        d = r.dump_open(nano)
        r.loop(-1, d.dump)
        d.close()
    for path, precision in ((SAMPLE, 0), (nano, NANO), (os.path.join(os.path.dirname(__file__), "corpus", "pcapng-valid.pcapng"), 0)):
        table = pyarrow.RecordBatchReader.from_stream(wirelet.open_offline_with_tstamp_precision(path, precision)).read_all()
        assert list(zip(table.column("ts").cast(pyarrow.int64()).to_pylist(), table.column("caplen").to_pylist(),
                        table.column("len").to_pylist(), table.column("data").to_pylist())) == expected(path, precision)
    # DuckDB asks a Reader for its stream three times per query, and reads one.
    packets = wirelet.open_offline_with_tstamp_precision(nano, NANO)
    rows = duckdb.sql("SELECT epoch_ns(ts), caplen, len, data FROM packets ORDER BY ts").fetchall()
    assert rows == sorted(expected(nano, NANO)) and packets.next() == (None, b"")
    packets = wirelet.open_offline(SAMPLE)
    ipv6 = duckdb.sql("SELECT count(*) FROM packets WHERE data[13:14] = '\\x86\\xdd'::BLOB").fetchall()[0][0]
    assert ipv6 == sum(d[12:14] == b"\x86\xdd" for _, _, _, d in expected()) == 2
