#!/usr/bin/env python3
"""Read packets from a device inside a trio program, without a thread.

    async_trio.py -i lo               print packets until Ctrl-C (root)
    async_trio.py -i lo -c 10 udp     ten UDP packets, then stop
    async_trio.py -i lo -t 5          stop after five seconds

`async for` over a Reader needs asyncio's event loop. Under trio the same
comes from three pieces: the handle in non-blocking mode, where dispatch()
hands over the packets that are ready and never waits; trio's
wait_readable() on the handle's getfd(); and a timeout on that wait, so that
a quiet device is looked at again as often as its read timeout says. anyio's
wait_readable() does the same on either of its back ends.
"""
from __future__ import annotations

import argparse
import sys
from collections.abc import AsyncGenerator
from contextlib import aclosing
from typing import TYPE_CHECKING

import trio

import wirelet
from wiretap import format_packet

if TYPE_CHECKING:
    from wirelet import Pkthdr, Reader

TIMEOUT_MS = 100


async def packets(reader: Reader) -> AsyncGenerator[tuple[Pkthdr, bytes], None]:
    """The packets of a device as they come: what is ready, a batch per
    wakeup, then a wait in trio for the descriptor to become readable."""
    reader.setnonblock(1)
    fd = reader.getfd()
    batch: list[tuple[Pkthdr, bytes]] = []
    while True:
        reader.dispatch(-1, lambda header, data: batch.append((header, data)))
        for packet in batch:
            yield packet
        if batch:
            batch.clear()
            await trio.lowlevel.checkpoint()  # other tasks run between batches
            continue
        with trio.move_on_after(TIMEOUT_MS / 1000):
            await trio.lowlevel.wait_readable(fd)


async def report(reader: Reader) -> None:
    while True:
        await trio.sleep(1)
        received, dropped, _ = reader.stats()
        print(f"-- {received} received, {dropped} dropped", file=sys.stderr)


async def read(reader: Reader, count: int) -> None:
    """Prints packets as they come, until count of them have (0: forever)."""
    linktype = reader.datalink()
    seen = 0
    async with aclosing(packets(reader)) as stream:
        async for header, data in stream:
            print(format_packet(linktype, header, data), flush=True)
            seen += 1
            if seen == count:
                break


async def run(args: argparse.Namespace) -> None:
    with wirelet.create(args.device) as reader:
        reader.set_snaplen(args.snaplen)
        reader.set_timeout(TIMEOUT_MS)
        reader.set_immediate_mode(1)
        if reader.activate() < 0:
            raise SystemExit(f"async_trio: cannot capture on {args.device}")
        if args.expression:
            reader.setfilter(" ".join(args.expression))
        print(f"listening on {args.device}", file=sys.stderr, flush=True)
        async with trio.open_nursery() as nursery:
            nursery.start_soon(report, reader)
            with trio.move_on_after(args.time or float("inf")):
                await read(reader, args.count)
            nursery.cancel_scope.cancel()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Print packets from a device, read by a trio program.")
    parser.add_argument("-i", dest="device", required=True, help="capture live on DEVICE")
    parser.add_argument("-c", dest="count", type=int, default=0, help="stop after COUNT packets")
    parser.add_argument("-t", dest="time", type=float, default=0, help="stop after TIME seconds")
    parser.add_argument("-s", dest="snaplen", type=int, default=262144, help="snapshot length")
    parser.add_argument("expression", nargs="*", help="filter expression (numeric addresses only)")
    args = parser.parse_args(argv)
    try:
        trio.run(run, args)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.exit(0)
    except wirelet.PcapError as exc:
        sys.exit(f"async_trio: {exc}")
