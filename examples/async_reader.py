#!/usr/bin/env python3
"""Read packets from a device inside an asyncio program, without a thread.

    async_reader.py -i lo               print packets until Ctrl-C (root)
    async_reader.py -i lo -c 10 udp     ten UDP packets, then stop
    async_reader.py -i lo -t 5          stop after five seconds

`async for` over the Reader waits for packets in the event loop and never
blocks it. A second coroutine reports the kernel's counters (stats()) every
second, to show that the loop goes on running.
"""
from __future__ import annotations

import argparse
import asyncio
import sys
from typing import TYPE_CHECKING

import wirelet
from wiretap import format_packet

if TYPE_CHECKING:
    from wirelet import Reader


async def report(reader: Reader) -> None:
    while True:
        await asyncio.sleep(1)
        received, dropped, _ = reader.stats()
        print(f"-- {received} received, {dropped} dropped", file=sys.stderr)


async def read(reader: Reader, count: int) -> None:
    """Prints packets as they come, until count of them have (0: forever)."""
    linktype = reader.datalink()
    seen = 0
    async for header, data in reader:
        print(format_packet(linktype, header, data), flush=True)
        seen += 1
        if seen == count:
            break


async def run(args: argparse.Namespace) -> None:
    # Immediate mode hands each packet over as it arrives; the timeout bounds
    # how long a quiet device waits before the kernel hands a block over.
    with wirelet.create(args.device) as reader:
        reader.set_snaplen(args.snaplen)
        reader.set_timeout(100)
        reader.set_immediate_mode(1)
        if reader.activate() < 0:
            raise SystemExit(f"async_reader: cannot capture on {args.device}")
        if args.expression:
            reader.setfilter(" ".join(args.expression))
        print(f"listening on {args.device}", file=sys.stderr, flush=True)
        reporter = asyncio.create_task(report(reader))
        try:
            await asyncio.wait_for(read(reader, args.count), args.time or None)
        except asyncio.TimeoutError:
            pass
        finally:
            reporter.cancel()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Print packets from a device, read by an asyncio event loop.")
    parser.add_argument("-i", dest="device", required=True, help="capture live on DEVICE")
    parser.add_argument("-c", dest="count", type=int, default=0, help="stop after COUNT packets")
    parser.add_argument("-t", dest="time", type=float, default=0, help="stop after TIME seconds")
    parser.add_argument("-s", dest="snaplen", type=int, default=262144, help="snapshot length")
    parser.add_argument("expression", nargs="*", help="filter expression (numeric addresses only)")
    args = parser.parse_args(argv)
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.exit(0)
    except wirelet.PcapError as exc:
        sys.exit(f"async_reader: {exc}")
