// The C streams the module puts under every capture file it writes.
//
// libpcap writes a capture file through a stdio stream. The module hands it
// a stream of its own (glibc's fopencookie()) whose write function hands the
// bytes to the raw layer (raw_io.h): a descriptor, written without the
// interpreter lock, or a file object's write(). An exception (a signal
// handler's, or the object's, BlockingIOError included) never loses data:
// stdio would drop its buffer on a failed write, so the write function
// takes everything it was given, keeps what the raw layer did not take in a
// backlog written first by the next call, and leaves the exception for the
// caller to raise (write_stream_raised). Records thus reach the file whole,
// once each and in order. A failure of the descriptor itself (ENOSPC, EIO)
// is a failed write, as with any stdio stream: the stream's error flag is
// set.
//
// Before the stream has a file (libpcap writes the file header as it opens
// the dump handle), it holds what it is given.
//
// Contract: everything here is called with the interpreter lock held. The
// stream's write function is also safe without it (stdio flushes every open
// stream at process exit): it then writes to a descriptor plainly and fails
// for a file object.
#ifndef WIRELET_WRITE_STREAM_H
#define WIRELET_WRITE_STREAM_H

#include <Python.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "raw_io.h"

struct WriteStream {
    RawIO raw;                   // the file, once there is one
    FILE *file = nullptr;        // the stream libpcap writes to
    int64_t position = 0;        // bytes handed on, from where the file was
    std::string backlog;         // bytes taken from stdio but not yet handed on
    bool holding = true;         // keep everything in the backlog: no file yet
    bool raised = false;         // an exception is pending for the caller
    bool blocked = false;        // that exception says the file object takes no more for now
    int error = 0;               // errno of the descriptor's first failure: it sticks
    // Larger than stdio's own 4 KiB for files: fewer writes, so fewer times
    // the lock is given up.
    char buffer[64 * 1024];
};

// A new stream with nothing to write to yet (what it takes is kept), or null
// with MemoryError set. libpcap may write the file header into it at once.
WriteStream *write_stream_new();

// The file header that libpcap wrote into a stream that has no file yet:
// false if it holds no such header.
bool write_stream_header(WriteStream *stream, pcap_file_header *header);

// Forgets what the stream holds: the file has a header already.
void write_stream_drop_held(WriteStream *stream);

// Gives the stream its descriptor (taking ownership) at the file position
// given, or its file object (taking a reference of its own); what the
// stream held so far is written first.
void write_stream_attach_fd(WriteStream *stream, int fd, int64_t position);
bool write_stream_attach_object(WriteStream *stream, PyObject *object);

// Whether the stream needs a look before or after a record goes into it:
// another thread's write is busy on it, an exception is pending, or the
// descriptor failed. Inline: dump() asks per record.
inline bool write_stream_attention(const WriteStream *stream)
{
    return stream->raw.busy || stream->raised || stream->error != 0;
}

// Waits, without the lock, while another thread's write is busy on the
// stream. Returns 0 when the stream is free, 1 after a wait (the stream may
// be gone meanwhile: look it up again), or -1 with PcapError set when the
// busy write is this thread's own (a signal handler or the object's write()
// came back to the Dumper), or a signal handler raised.
int write_stream_wait(WriteStream *stream);

// After a call into stdio on the stream: -1 when an exception is pending
// for the caller (it is then the call's result), else 0.
int write_stream_raised(WriteStream *stream);

// Flushes stdio's buffer and the backlog; then, if object_flush, the file
// object's own flush() if it has one. Returns 0; -1 with the exception set
// that the object or a signal handler raised; or -2 with errno set when the
// descriptor failed (now or before).
int write_stream_flush(WriteStream *stream, bool object_flush = true);

// The file's position once everything written so far has gone out: the
// descriptor's, or the file object's tell() (a count of the bytes written
// through the stream where it has none). Returns the position; -1 with an
// exception set; or -2 with errno set when the descriptor failed or has no
// position (a pipe).
long long write_stream_tell(WriteStream *stream);

// Flushes (as above) and closes the stream, and frees it, unless the file
// object took no more for now (the pending exception is BlockingIOError):
// then the stream stays as it is, for a later close. Returns 0, -1 with an
// exception set, or -2 with errno set; *kept says whether it is kept.
int write_stream_close(WriteStream *stream, bool *kept);

// Discards everything not yet written and frees the stream: for an open
// that failed, or a Dumper that is being freed. file_closed: libpcap closed
// the stdio stream already.
void write_stream_discard(WriteStream *stream, bool file_closed);

// For the collector: visits the file object the stream holds, and its
// bound write().
inline int write_stream_traverse(const WriteStream *stream, visitproc visit, void *arg)
{
    Py_VISIT(stream->raw.object);
    Py_VISIT(stream->raw.method);
    return 0;
}

#endif
