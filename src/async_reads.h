// Async iteration of a Reader: `async for header, data in reader` inside an
// asyncio program, with no thread and no blocked event loop.
//
// __anext__() gives an awaitable that is its own iterator, as asyncio's
// futures are. Each step reads without waiting: a live capture through
// libpcap's non-blocking handle (live_wait.h), a capture file through the
// module's stream, whose descriptor is read only once poll() says it has
// data (RawIO::no_wait). A packet ready now ends the step at once with the
// pair that iteration hands over, and the event loop is not touched: the
// packets of a ring block or of the stream's buffer go out one a step, a
// batch per wakeup. When nothing is ready, the step yields an asyncio future
// that the loop completes when the descriptor becomes readable
// (add_reader()), when the wake descriptor is signalled (close() and
// breakloop(), from anywhere) or when a timer runs out (the read timeout,
// the bound libpcap asks for, the polling of a file object), and then reads
// again. Every 256 packets handed over without a wait, a step gives the
// loop a turn (a bare yield), so that a busy source holds no other task up.
// Nothing is ever read ahead: a step cancelled or dropped loses nothing,
// since what it did not hand over is still in libpcap's ring or the stream.
//
// A step suspended in the loop is a user of the handle (Handle::awaiting):
// sync reads and a second iteration are refused meanwhile, and close()
// wakes it and leaves the closing to it. Its registrations in the loop and
// its claim are given back when it resumes, when an exception (a
// cancellation) is thrown into it or it is closed, and when it is dropped or
// collected unawaited; in a child of fork() only the claim goes, and the
// loop, which the child shares with its parent, is left alone.
//
// Contract: everything here is called with the interpreter lock held.
#ifndef WIRELET_ASYNC_READS_H
#define WIRELET_ASYNC_READS_H

#include <Python.h>

// Makes what every async iteration uses (the names it calls, the callback
// that completes its futures), once, as the module starts: false with an
// exception set.
bool async_reads_start();

// am_aiter and am_anext of the Reader type: each a new reference, or null
// with an exception set.
PyObject *reader_aiter(PyObject *self);
PyObject *reader_anext(PyObject *self);

#endif
