// The raw layer under the module's capture-file streams, for reading and
// for writing: a descriptor, or a Python binary file object.
//
// Over a descriptor, a read or a write gives up the interpreter lock around
// the system call, and around poll() where the descriptor may block (a
// pipe, a FIFO, a terminal, a socket, or a descriptor left non-blocking); a
// signal there runs the handlers, as CPython's own reads and writes do, and
// the operation goes on unless one raised. A read that waits also watches
// a wake descriptor, which close() and breakloop() signal.
//
// Over a file object, the object's readinto() (or read()) and write() are
// called with the lock held, by the io module's contract: a readinto() or
// read() that answers None, or raises BlockingIOError, has no data yet; a
// write() that answers None took nothing, and one that raises
// BlockingIOError took what its characters_written says. readinto() is
// handed a bytearray of the layer's own through a memoryview: memory that
// Python's reference counts keep alive. When the object keeps a view of it
// beyond the call, the bytearray is left to that view and the next read
// takes a new one, so no view ever reaches memory that the module reuses.
//
// While an operation has given up the lock or runs Python code (a signal
// handler, the object's method), the layer is busy in its thread: the one
// re-entry guard, which the streams' users consult.
//
// Contract: everything here is called with the interpreter lock held.
#ifndef WIRELET_RAW_IO_H
#define WIRELET_RAW_IO_H

#include <Python.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#include "wait.h"

// Why an operation stopped short, when it did.
enum class RawFailure {
    none,
    raised,      // a signal handler or the file object raised: its exception is set
    woken,       // the wake descriptor ended a read's wait
    would_block, // a non-blocking file object has no data, or takes no more; or a
                 // descriptor read with no_wait has nothing to read
    failed,      // the descriptor failed: errno
};

struct RawIO {
    int fd = -1;                 // the descriptor; -1 over a file object
    bool owns_fd = true;         // false for standard input, which stays open
    bool may_block = false;      // reads poll fd, beside wake
    bool no_wait = false;        // a read that would wait for fd fails with would_block
                                 // instead: an async read, whose event loop waits
    Wake wake;                   // ends a read's wait; opened only where reads may block
    PyObject *object = nullptr;  // the file object, owned, never closed here
    PyObject *method = nullptr;  // its bound readinto(), read() or write(), owned
    bool readinto = false;       // method is readinto()
    PyObject *buffer = nullptr;  // the bytearray readinto() fills, owned
    bool busy = false;           // an operation runs without the lock or runs Python code
    pthread_t owner{};           // the thread of that operation

    RawIO() = default;
    RawIO(const RawIO &) = delete;
    RawIO &operator=(const RawIO &) = delete;
};

// Marks raw busy in this thread for its lifetime (nested uses keep it so).
class RawBusy {
public:
    explicit RawBusy(RawIO &raw) : raw_(raw), was_(raw.busy)
    {
        raw_.busy = true;
        raw_.owner = pthread_self();
    }
    ~RawBusy() { raw_.busy = was_; }
    RawBusy(const RawBusy &) = delete;
    RawBusy &operator=(const RawBusy &) = delete;

private:
    RawIO &raw_;
    bool was_;
};

// Makes what the layer keeps for all its uses (the method names it calls):
// once, as the module starts. False with an exception set.
bool raw_io_start();

// Whether an operation on raw is running in this thread: a signal handler or
// the file object's method has come back to its user.
inline bool raw_busy_here(const RawIO &raw)
{
    return raw.busy && pthread_equal(raw.owner, pthread_self());
}

// open() of path, which for a FIFO waits for the other end, without the
// lock and serving signals. The descriptor, or -1 with errno set; errno 0
// when a signal handler raised, its exception set.
int raw_open(const char *path, int flags);

// Puts the descriptor under raw (owned unless owns is false); reads poll it
// and watch the wake descriptor unless it is a regular file. False with
// errno set when the wake descriptor cannot be made.
bool raw_attach_fd(RawIO &raw, int fd, bool owns);

// Puts the file object under raw, for reading (readinto() or read()) or
// writing (write()). False with TypeError set when it has no such method.
bool raw_attach_object(RawIO &raw, PyObject *object, bool reading);

// Reads at most size bytes into dest: the count (0 at the end of the
// file), or -1 with why set (and errno, for failed). With no_wait, a
// descriptor with nothing to read gives would_block at once.
ssize_t raw_read(RawIO &raw, char *dest, size_t size, RawFailure &why);

// Writes data; done counts what went out, also when it stops short. Returns
// none once all of it went out, else why it stopped.
RawFailure raw_write(RawIO &raw, const char *data, size_t size, size_t &done);

// Waits for raw to have data to read, for at most timeout_ms (-1: no
// limit): poll() of the descriptor beside the wake descriptor; for a file
// object, of its fileno() when it tells one, else a short sleep (a file
// object's wait may end early: read again to see).
Polled raw_wait_readable(RawIO &raw, int timeout_ms);

// The object's tell(), or lseek() of the descriptor: the position; -1 with
// an exception set when the object raised, or with errno set (and no
// exception) when the descriptor has no position; -2 for an object without
// tell().
long long raw_tell(RawIO &raw);

// Closes the descriptor if owned and drops the object: 0, or the errno of
// a failed close().
int raw_close(RawIO &raw);

#endif
