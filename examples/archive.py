#!/usr/bin/env python3
"""Summarise a folder of capture files: packets, bytes and first and last
time per protocol, and the top talkers, in DuckDB SQL over each file's Arrow
stream of batches; or the same job on Dask, one partition per file.

    archive.py                          the folder of the shipped capture
    archive.py FOLDER                   every .pcap, .pcapng and .cap file in it
    archive.py --dask FOLDER            on the Dask scheduler at $DASK_SCHEDULER_ADDRESS,
                                        or on a local cluster of --workers processes
    archive.py --loop FOLDER            a plain loop over next(), for comparison

A protocol is named as a filter expression names it, and counts what that
expression selects: tcp, udp, icmp, icmp6 and arp; ip and ip6 for the rest
of IPv4 and IPv6; other for the rest (Ethernet and Linux cooked captures
only). Like libpcap's filters, IPv6 is followed across one fragment header.
Talkers are source addresses of IPv4 and IPv6 packets, by packets sent.

On a real cluster every worker must see the files at the same paths (a
shared file system) and have wirelet, numpy, pandas and dask installed:

    dask scheduler                                  # on one machine
    dask worker tcp://SCHEDULER:8786                # on each of the others
    DASK_SCHEDULER_ADDRESS=tcp://SCHEDULER:8786 archive.py --dask /shared/captures
"""
from __future__ import annotations

import argparse
import ipaddress
import os
import sys
import time
from typing import Any, NamedTuple

import wirelet
from progress import progress

HERE = os.path.dirname(os.path.abspath(__file__))
SUFFIXES = (".pcap", ".pcapng", ".cap")
TOP = 5

# Where the EtherType and the network layer begin, by link type.
LINKS = {wirelet.DLT_EN10MB: (12, 14), wirelet.DLT_LINUX_SLL: (14, 16)}
IPV4 = {6: "tcp", 17: "udp", 1: "icmp"}
IPV6 = {6: "tcp", 17: "udp", 58: "icmp6"}
FRAGMENT = 44


class Row(NamedTuple):
    name: str
    packets: int
    size: int       # bytes on the wire
    first: int      # nanoseconds since the Epoch
    last: int


class Talker(NamedTuple):
    family: int     # 4 or 6
    address: int
    packets: int
    size: int


def captures(folder: str) -> list[str]:
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(SUFFIXES))


# --- DuckDB: SQL over each file's Arrow stream ----------------------------------

def classify_sql(link: int) -> str:
    """The SELECT that names each packet's protocol and source, over the
    table "capture" of one file of that link type."""
    if link not in LINKS:
        return "SELECT ts, len, 'other' AS proto, NULL::BLOB AS src FROM capture"
    e, s = (n + 1 for n in LINKS[link])   # SQL counts bytes from 1

    def byte(n: int) -> str:
        return f"data[{s + n}:{s + n}]"

    def names(table: dict[int, str], field: str, rest: str) -> str:
        cases = " ".join(f"WHEN '\\x{number:02x}'::BLOB THEN '{name}'" for number, name in table.items())
        return f"CASE {field} {cases} ELSE '{rest}' END"

    next_header = f"CASE WHEN {byte(6)} = '\\x{FRAGMENT:02x}'::BLOB THEN {byte(40)} ELSE {byte(6)} END"
    ethertype = f"data[{e}:{e + 1}]"
    return f"""
        SELECT ts, len,
            CASE {ethertype}
                WHEN '\\x08\\x06'::BLOB THEN 'arp'
                WHEN '\\x08\\x00'::BLOB THEN {names(IPV4, byte(9), 'ip')}
                WHEN '\\x86\\xdd'::BLOB THEN {names(IPV6, next_header, 'ip6')}
                ELSE 'other' END AS proto,
            CASE WHEN {ethertype} = '\\x08\\x00'::BLOB AND octet_length(data) >= {s + 15} THEN data[{s + 12}:{s + 15}]
                 WHEN {ethertype} = '\\x86\\xdd'::BLOB AND octet_length(data) >= {s + 23} THEN data[{s + 8}:{s + 23}]
                 END AS src
        FROM capture"""


def with_duckdb(files: list[str]) -> tuple[list[Row], list[Talker]]:
    import duckdb

    con = duckdb.connect()
    con.execute("CREATE TABLE packets (ts TIMESTAMPTZ_NS, len UINTEGER, proto VARCHAR, src BLOB)")
    for path in progress(files, "file", len(files)):
        with wirelet.open_offline(path) as reader:
            con.register("capture", reader)   # read as DuckDB asks, a batch at a time
            con.execute(f"INSERT INTO packets {classify_sql(reader.datalink())}")
            con.unregister("capture")
    rows = con.sql("""
        SELECT proto, count(*), sum(len), epoch_ns(min(ts)), epoch_ns(max(ts))
        FROM packets GROUP BY proto ORDER BY proto""").fetchall()
    talkers = con.sql(f"""
        SELECT src, count(*) AS n, sum(len) AS size FROM packets WHERE src IS NOT NULL
        GROUP BY src ORDER BY n DESC, size DESC, octet_length(src), src LIMIT {TOP}""").fetchall()
    return ([Row(name, int(n), int(size), int(first), int(last)) for name, n, size, first, last in rows],
            [Talker(4 if len(src) == 4 else 6, int.from_bytes(src, "big"), int(n), int(size))
             for src, n, size in talkers])


# --- Dask: one partition per file, the columns taken with numpy ----------------

def pandas() -> Any:
    import pandas  # type: ignore[import-untyped]

    return pandas


def packets_of(path: str) -> Any:
    """One file's packets as a pandas DataFrame: protocol, wire length, time
    and source address (family, then the address as two 64-bit halves)."""
    import numpy as np

    pd = pandas()
    parts = []
    with wirelet.open_offline(path) as reader:
        link = reader.datalink()
        while len(batch := reader.next_batch(65536)):
            data = np.frombuffer(batch.data, np.uint8)
            offsets = np.asarray(batch.offsets)[:-1].astype(np.int64)
            caplen = np.asarray(batch.caplen)
            n = len(caplen)

            def byte(at: int) -> Any:
                """The byte at that offset of each packet, or -1 past its end."""
                out = np.full(n, -1, np.int64)
                inside = caplen > at
                out[inside] = data[offsets[inside] + at]
                return out

            def address(at: int, size: int, rows: Any) -> Any:
                taken = data[offsets[rows, None] + at + np.arange(size)].astype(np.uint64)
                return (taken << (8 * np.arange(size - 1, -1, -1, dtype=np.uint64))).sum(axis=1, dtype=np.uint64)

            proto = np.full(n, "other", dtype=object)
            family = np.zeros(n, np.int64)
            high, low = np.zeros(n, np.uint64), np.zeros(n, np.uint64)
            if link in LINKS:
                e, s = LINKS[link]
                ethertype = byte(e) * 256 + byte(e + 1)
                v4, v6 = ethertype == 0x0800, ethertype == 0x86DD
                proto[ethertype == 0x0806] = "arp"
                proto[v4] = "ip"
                proto[v6] = "ip6"
                next_header = np.where(byte(s + 6) == FRAGMENT, byte(s + 40), byte(s + 6))
                for table, kind, field in ((IPV4, v4, byte(s + 9)), (IPV6, v6, next_header)):
                    for number, name in table.items():
                        proto[kind & (field == number)] = name
                has4, has6 = v4 & (caplen >= s + 16), v6 & (caplen >= s + 24)
                family[has4], family[has6] = 4, 6
                low[has4] = address(s + 12, 4, has4)
                high[has6], low[has6] = address(s + 8, 8, has6), address(s + 16, 8, has6)
            parts.append(pd.DataFrame({"proto": proto, "len": np.asarray(batch.len).astype(np.int64),
                                       "ts": np.asarray(batch.ts), "family": family, "high": high, "low": low}))
    if not parts:
        return empty_frame()
    return pd.concat(parts, ignore_index=True)


def empty_frame() -> Any:
    import numpy as np

    return pandas().DataFrame({"proto": np.array([], dtype=object), "len": np.array([], np.int64),
                         "ts": np.array([], np.int64), "family": np.array([], np.int64),
                         "high": np.array([], np.uint64), "low": np.array([], np.uint64)})


def with_dask(files: list[str], workers: int) -> tuple[list[Row], list[Talker]]:
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    address = os.environ.get("DASK_SCHEDULER_ADDRESS")
    # Untyped, as dask and distributed ship them.
    cluster = None if address else LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=workers, threads_per_worker=1, host="127.0.0.1", dashboard_address=None)
    with Client(address or cluster) as client:  # type: ignore[no-untyped-call]
        frame = dd.from_map(packets_of, files, meta=empty_frame())  # type: ignore[no-untyped-call]
        per_proto = frame.groupby("proto").agg(packets=("len", "count"), size=("len", "sum"),
                                               first=("ts", "min"), last=("ts", "max"))
        sources = frame[frame.family > 0].groupby(["family", "high", "low"]).agg(
            packets=("len", "count"), size=("len", "sum"))
        protocols, talkers = client.compute([per_proto, sources], sync=True)
    if cluster is not None:
        cluster.close()
    rows = [Row(str(name), int(r["packets"]), int(r["size"]), int(r["first"]), int(r["last"]))
            for name, r in protocols.sort_index().iterrows()]
    ranked = sorted(((int(r["packets"]), int(r["size"]), int(family), (int(high) << 64) | int(low))
                     for (family, high, low), r in talkers.iterrows()),
                    key=lambda t: (-t[0], -t[1], t[2], t[3]))
    return rows, [Talker(family, addr, n, size) for n, size, family, addr in ranked[:TOP]]


# --- A plain loop, one packet at a time -------------------------------------------

def with_loop(files: list[str]) -> tuple[list[Row], list[Talker]]:
    stats: dict[str, list[int]] = {}
    sources: dict[tuple[int, int], list[int]] = {}
    for path in progress(files, "file", len(files)):
        with wirelet.open_offline(path) as reader:
            link = reader.datalink()
            for header, data in reader:
                name, source = classify(link, data)
                ts, size = header.getts_ns(), header.getlen()
                row = stats.setdefault(name, [0, 0, ts, ts])
                row[0] += 1
                row[1] += size
                row[2], row[3] = min(row[2], ts), max(row[3], ts)
                if source is not None:
                    talker = sources.setdefault(source, [0, 0])
                    talker[0] += 1
                    talker[1] += size
    rows = [Row(name, *stats[name]) for name in sorted(stats)]
    ranked = sorted(sources.items(), key=lambda item: (-item[1][0], -item[1][1], item[0]))
    return rows, [Talker(family, addr, n, size) for (family, addr), (n, size) in ranked[:TOP]]


def classify(link: int, data: bytes) -> tuple[str, tuple[int, int] | None]:
    if link not in LINKS:
        return "other", None
    e, s = LINKS[link]
    ethertype = data[e:e + 2]
    if ethertype == b"\x08\x06":
        return "arp", None
    if ethertype == b"\x08\x00":
        source = (4, int.from_bytes(data[s + 12:s + 16], "big")) if len(data) >= s + 16 else None
        return (IPV4.get(data[s + 9], "ip") if len(data) > s + 9 else "ip"), source
    if ethertype == b"\x86\xdd":
        source = (6, int.from_bytes(data[s + 8:s + 24], "big")) if len(data) >= s + 24 else None
        at = s + 40 if len(data) > s + 6 and data[s + 6] == FRAGMENT else s + 6
        return (IPV6.get(data[at], "ip6") if len(data) > at else "ip6"), source
    return "other", None


# ---------------------------------------------------------------------------------

def when(ns: int) -> str:
    seconds, fraction = divmod(ns, 10**9)
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds)) + f".{fraction:09d}"


def report(files: list[str], rows: list[Row], talkers: list[Talker]) -> None:
    print(f"{sum(r.packets for r in rows)} packets, {sum(r.size for r in rows)} bytes in {len(files)} files")
    print(f"{'protocol':<10}{'packets':>12}{'bytes':>14}  {'first (UTC)':<31}last (UTC)")
    for r in rows:
        print(f"{r.name:<10}{r.packets:>12}{r.size:>14}  {when(r.first):<31}{when(r.last)}")
    print(f"{'top talkers':<40}{'packets':>12}{'bytes':>14}")
    for t in talkers:
        address = ipaddress.IPv4Address(t.address) if t.family == 4 else ipaddress.IPv6Address(t.address)
        print(f"{str(address):<40}{t.packets:>12}{t.size:>14}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Summarise a folder of capture files with DuckDB or Dask.")
    parser.add_argument("folder", nargs="?", default=HERE, help="folder of capture files (default: the examples)")
    engine = parser.add_mutually_exclusive_group()
    engine.add_argument("--dask", action="store_true", help="run on Dask: $DASK_SCHEDULER_ADDRESS, or a local cluster")
    engine.add_argument("--loop", action="store_true", help="a plain loop over next(), for comparison")
    parser.add_argument("--workers", type=int, default=2, help="workers of the local Dask cluster (default 2)")
    args = parser.parse_args(argv)
    files = captures(args.folder)
    for path in files:   # refuse what cannot be read before any engine starts
        try:
            wirelet.open_offline(path).close()
        except wirelet.PcapError as exc:
            print(f"{path}: {exc}", file=sys.stderr)
            return 1
    if args.dask:
        rows, talkers = with_dask(files, args.workers)
    elif args.loop:
        rows, talkers = with_loop(files)
    else:
        rows, talkers = with_duckdb(files)
    report(files, rows, talkers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
