// The module's own streams under the capture files it writes.
#include "write_stream.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "errors.h"
#include "pyglue.h"
#include "ref.h"

// Threads that wait for another thread's busy write sleep here, without the
// interpreter lock: each write that ends while some thread waits counts one
// more in idle_count and wakes them. A waiter never touches a stream without
// the lock, so a stream closed meanwhile is no danger to it. Never
// destroyed: a daemon thread may still wait here after exit's static
// destructors ran.
static std::mutex &idle_mutex = *new std::mutex;
static std::condition_variable &idle_changed = *new std::condition_variable;
static unsigned long idle_count = 0;
static std::atomic<int> idle_waiters{0};

// Hands bytes to the raw layer for its lifetime's calls, and tells the
// threads that wait for the stream once they are over.
class HandOn {
public:
    explicit HandOn(WriteStream *stream) : stream_(stream) {}
    ~HandOn()
    {
        if (idle_waiters.load(std::memory_order_relaxed) == 0)
            return;
        {
            std::lock_guard<std::mutex> guard(idle_mutex);
            ++idle_count;
        }
        idle_changed.notify_all();
    }
    HandOn(const HandOn &) = delete;
    HandOn &operator=(const HandOn &) = delete;

    // raw_write() of data; done counts what went out.
    RawFailure operator()(const char *data, size_t size, size_t &done)
    {
        RawFailure why = raw_write(stream_->raw, data, size, done);
        stream_->position += static_cast<int64_t>(done);
        stream_->blocked = why == RawFailure::would_block;
        return why;
    }

private:
    WriteStream *stream_;
};

static void set_raised(WriteStream *stream)
{
    stream->raised = true;
}

// The first failure of the descriptor sticks: what follows it in the file
// would not be a capture file.
static void set_error(WriteStream *stream, int error)
{
    if (stream->error == 0)
        stream->error = error != 0 ? error : EIO;
}

static bool keep(WriteStream *stream, const char *data, size_t size)
{
    try {
        stream->backlog.append(data, size);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Hands the backlog on, first of all.
static RawFailure drain(WriteStream *stream, HandOn &hand_on)
{
    if (stream->backlog.empty() || stream->holding)
        return RawFailure::none;
    if (stream->error != 0) {
        errno = stream->error;
        return RawFailure::failed;
    }
    size_t done = 0;
    RawFailure why = hand_on(stream->backlog.data(), stream->backlog.size(), done);
    int error = errno;
    stream->backlog.erase(0, done);
    if (why == RawFailure::failed)
        set_error(stream, error);
    return why;
}

static bool write_all_plainly(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Without the interpreter lock (stdio flushing at process exit): plain
// writes to a descriptor; a file object cannot be reached.
static ssize_t write_unlocked(WriteStream *stream, const char *data, size_t size)
{
    if (stream->raw.fd < 0 || stream->error != 0) {
        errno = EIO;
        return -1;
    }
    if (!write_all_plainly(stream->raw.fd, stream->backlog.data(), stream->backlog.size())
        || !write_all_plainly(stream->raw.fd, data, size))
        return -1;
    stream->backlog.clear();
    return static_cast<ssize_t>(size);
}

// The stream's write function. It takes all of data unless the descriptor
// fails: what an exception kept back waits in the backlog.
static ssize_t write_stream_write(void *cookie, const char *data, size_t size)
{
    auto *stream = static_cast<WriteStream *>(cookie);
    if (!holds_lock())
        return write_unlocked(stream, data, size);
    if (stream->error != 0) {
        errno = stream->error;
        return -1;
    }
    if (stream->holding || stream->raised) {
        if (keep(stream, data, size))
            return static_cast<ssize_t>(size);
        set_error(stream, ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    size_t done = 0;
    HandOn hand_on(stream);
    RawFailure why = drain(stream, hand_on);
    if (why == RawFailure::none)
        why = hand_on(data, size, done);
    if (why == RawFailure::none)
        return static_cast<ssize_t>(size);
    if (why == RawFailure::raised || why == RawFailure::would_block) {
        set_raised(stream);
        if (keep(stream, data + done, size - done))
            return static_cast<ssize_t>(size);
        errno = ENOMEM;
    }
    set_error(stream, errno);
    errno = stream->error;
    return -1;
}

// Called by fclose(): closes the descriptor, keeping the object, which the
// stream drops when it is freed.
static int write_stream_close_fd(void *cookie)
{
    auto *stream = static_cast<WriteStream *>(cookie);
    int status = 0;
    if (stream->raw.owns_fd && stream->raw.fd >= 0 && close(stream->raw.fd) != 0)
        status = -1;
    stream->raw.fd = -1;
    return status;
}

WriteStream *write_stream_new()
{
    auto *stream = new (std::nothrow) WriteStream;
    if (stream == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    stream->file = fopencookie(stream, "wb", {nullptr, write_stream_write, nullptr, write_stream_close_fd});
    if (stream->file == nullptr) {
        delete stream;
        PyErr_NoMemory();
        return nullptr;
    }
    // stdio frees no buffer it was given; it goes with the stream. Only the
    // module touches the stream, always under the interpreter lock, so
    // stdio's own lock is not needed.
    setvbuf(stream->file, stream->buffer, _IOFBF, sizeof stream->buffer);
    __fsetlocking(stream->file, FSETLOCKING_BYCALLER);
    return stream;
}

bool write_stream_header(WriteStream *stream, pcap_file_header *header)
{
    fflush(stream->file);
    if (stream->backlog.size() != sizeof *header)
        return false;
    std::memcpy(header, stream->backlog.data(), sizeof *header);
    return true;
}

void write_stream_drop_held(WriteStream *stream)
{
    stream->backlog.clear();
}

void write_stream_attach_fd(WriteStream *stream, int fd, int64_t position)
{
    stream->raw.fd = fd;
    stream->position = position;
    stream->holding = false;
}

bool write_stream_attach_object(WriteStream *stream, PyObject *object)
{
    if (!raw_attach_object(stream->raw, object, false))
        return false;
    stream->holding = false;
    return true;
}

int write_stream_wait(WriteStream *stream)
{
    if (stream == nullptr || !stream->raw.busy)
        return 0;
    if (raw_busy_here(stream->raw)) {
        PyErr_SetString(PcapError, "a write is in progress on this Dumper: it cannot be used from a signal "
                                   "handler or from the file's write()");
        return -1;
    }
    // Counted first, so that a write ending from now on tells.
    ++idle_waiters;
    unsigned long seen;
    {
        std::lock_guard<std::mutex> guard(idle_mutex);
        seen = idle_count;
    }
    Py_BEGIN_ALLOW_THREADS
    {
        // Let go of before the interpreter lock is taken back: a thread
        // that holds that lock takes this one.
        std::unique_lock<std::mutex> lock(idle_mutex);
        idle_changed.wait_for(lock, std::chrono::milliseconds(50), [seen] { return idle_count != seen; });
    }
    Py_END_ALLOW_THREADS
    --idle_waiters;
    // The main thread serves signals while it waits, as every wait does.
    return serve_signals() ? 1 : -1;
}

int write_stream_raised(WriteStream *stream)
{
    if (!stream->raised)
        return 0;
    stream->raised = false;
    if (!PyErr_Occurred())
        PyErr_SetString(PcapError, "a write failed");
    return -1;
}

int write_stream_flush(WriteStream *stream, bool object_flush)
{
    RawFailure why;
    {
        HandOn hand_on(stream);
        why = drain(stream, hand_on);
    }
    if (why == RawFailure::raised || why == RawFailure::would_block)
        return -1;
    if (why == RawFailure::none) {
        bool failed = fflush(stream->file) != 0;
        if (write_stream_raised(stream) < 0)
            return -1;
        if (failed && stream->error == 0)
            set_error(stream, errno);
    }
    if (stream->error != 0 || ferror_unlocked(stream->file)) {
        set_error(stream, EIO);
        errno = stream->error;
        return -2;
    }
    if (object_flush && stream->raw.object != nullptr) {
        Ref flush = Ref::steal(PyObject_GetAttrString(stream->raw.object, "flush"));
        if (!flush) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                return -1;
            PyErr_Clear();
            return 0;
        }
        RawBusy busy(stream->raw);
        Ref result = Ref::steal(PyObject_CallNoArgs(flush.get()));
        if (!result)
            return -1;
    }
    return 0;
}

long long write_stream_tell(WriteStream *stream)
{
    int status = write_stream_flush(stream, false);
    if (status < 0)
        return status;
    long long position = raw_tell(stream->raw);
    if (position == -2)
        return stream->position;
    if (position == -1 && !PyErr_Occurred())
        return -2;
    return position;
}

// Closes stdio's stream over what is left, without writing any of it, and
// frees the stream. The errno of a failed close of the descriptor, or 0.
static int free_stream(WriteStream *stream, bool file_closed = false)
{
    stream->holding = true;
    int close_error = 0;
    if (!file_closed && fclose(stream->file) != 0)
        close_error = errno;
    raw_close(stream->raw);
    delete stream;
    return close_error;
}

int write_stream_close(WriteStream *stream, bool *kept)
{
    int status = write_stream_flush(stream);
    *kept = status == -1 && stream->blocked;
    if (*kept)
        return status;
    int error = errno;
    int close_error = free_stream(stream);
    if (status == 0 && close_error != 0) {
        status = -2;
        error = close_error;
    }
    errno = error;
    return status;
}

void write_stream_discard(WriteStream *stream, bool file_closed)
{
    free_stream(stream, file_closed);
}
