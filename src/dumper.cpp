// Dumper: a capture file open for writing, to a path, standard output or a
// Python file object, through the module's own stream (write_stream.h).
// Everything here runs with the interpreter lock held.
#include "dumper.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "errors.h"
#include "pkthdr.h"
#include "pyglue.h"
#include "savefile.h"
#include "write_stream.h"

// libpcap writes records through stdio and reports no failure: a write that
// fails only sets the stream's error flag, pcap_dump() (1.10.3) drops every
// record while the flag is set, and pcap_dump_close() discards what fclose()
// says. So the module writes through a stream of its own under every Dumper
// it opens: dump() tests the flag after each record, and close() flushes,
// closes and reports either failure. What that needs beyond the handle
// lives here, for as long as the Dumper does.
struct DumpState {
    std::string name;               // the file as messages name it
    int error = 0;                  // errno of the first failed write; 0 if none
    bool reported = false;          // a call has raised that failure
    WriteStream *stream = nullptr;  // the module's stream, owned until the file
                                    // is closed; null under a handle that native
                                    // code opened
    bool nano = false;              // the file's timestamps are in nanoseconds
#ifdef Py_GIL_DISABLED
    // Calls from several threads take turns (see Turn).
    std::timed_mutex turns;
    std::atomic<pthread_t> holder{};  // the thread whose turn it is, or 0
#endif
};

// Raises PcapError "Can't write to <file>: <reason>" for the Dumper's failed
// stream, as pcap_dump_open() words a header it cannot write. The reason is
// that of the first failure: reason (an errno) if none was seen before.
static PyObject *raise_write_error(DumpState *state, int reason)
{
    if (state->error == 0)
        state->error = reason;
    state->reported = true;
    reason = state->error;
    PyErr_Format(PcapError, "Can't write to %s: %s", state->name.c_str(), std::strerror(reason != 0 ? reason : EIO));
    return nullptr;
}

static DumperObject *dumper_receiver(PyObject *self)
{
    if (self == nullptr || Py_TYPE(self) != &Pdumpertype) {
        PyErr_SetString(PcapError, "Not a pcapdumper object");
        return nullptr;
    }
    return reinterpret_cast<DumperObject *>(self);
}

// Before a call touches the Dumper's stream: waits while another thread's
// write on it has given up the lock. Returns 0, or -1 with an exception set
// (a use from inside that write, a signal handler's exception, or, when
// open is true, a Dumper closed meanwhile).
static int dumper_wait(DumperObject *dumper, bool open)
{
    for (;;) {
        if (dumper->dumper == nullptr) {
            if (!open)
                return 0;
            PyErr_SetString(PcapError, "Dumper is already closed.");
            return -1;
        }
        int waited = write_stream_wait(dumper->state->stream);
        if (waited <= 0)
            return waited;
    }
}

#ifdef Py_GIL_DISABLED
#if defined(__SANITIZE_THREAD__)
#define WIRELET_TSAN_TURNS
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WIRELET_TSAN_TURNS
#endif
#endif
#ifdef WIRELET_TSAN_TURNS
#include <sanitizer/tsan_interface.h>
#endif

// Takes the Dumper's mutex if it comes free within wait. libstdc++ waits
// for it in pthread_mutex_clocklock(), which ThreadSanitizer does not
// intercept (GCC 12, LLVM 14): told of it here, the sanitizer sees the
// turns taken after a wait, and does not report what they guard as races.
static bool take_turn_within(std::timed_mutex &turns, std::chrono::milliseconds wait)
{
#ifdef WIRELET_TSAN_TURNS
    __tsan_mutex_pre_lock(&turns, __tsan_mutex_try_lock);
    bool taken = turns.try_lock_for(wait);
    __tsan_mutex_post_lock(&turns, __tsan_mutex_try_lock | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
    return taken;
#else
    return turns.try_lock_for(wait);
#endif
}
#endif

// A call's turn on the Dumper, for its whole length. In the default build
// the interpreter lock gives every call its turn, but while a write has
// given the lock up: a call then waits for that write (dumper_wait). In the
// free-threaded build a call takes the Dumper's own mutex, waiting for it in
// steps without holding the interpreter up and serving signals between
// them; a signal handler or a file object's write() that comes back to the
// Dumper whose turn it is in is refused, as in the default build. False,
// with an exception set, when the call cannot go on (open: the Dumper must
// still be open).
class Turn {
public:
    Turn(DumperObject *dumper, bool open)
    {
#ifdef Py_GIL_DISABLED
        DumpState *state = dumper->state;
        pthread_t self = pthread_self();
        if (pthread_equal(state->holder.load(), self)) {
            PyErr_SetString(PcapError, "a write is in progress on this Dumper: it cannot be used from a signal "
                                       "handler or from the file's write()");
            return;
        }
        while (!state->turns.try_lock()) {
            bool taken;
            Py_BEGIN_ALLOW_THREADS
            taken = take_turn_within(state->turns, std::chrono::milliseconds(50));
            Py_END_ALLOW_THREADS
            if (taken)
                break;
            if (!serve_signals())
                return;
        }
        state->holder.store(self);
        state_ = state;
        if (open && dumper->dumper == nullptr) {
            PyErr_SetString(PcapError, "Dumper is already closed.");
            return;
        }
        ok_ = true;
#else
        ok_ = dumper_wait(dumper, open) == 0;
#endif
    }
    ~Turn()
    {
#ifdef Py_GIL_DISABLED
        if (state_ != nullptr) {
            state_->holder.store(pthread_t{});
            state_->turns.unlock();
        }
#endif
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    explicit operator bool() const { return ok_; }

private:
#ifdef Py_GIL_DISABLED
    DumpState *state_ = nullptr;
#endif
    bool ok_ = false;
};

// Finishes the file: flushes the buffered records and closes it. The handle
// is released whatever happens, except when a file object takes no more
// for now: what is not written is then kept for a later call, and the
// Dumper stays open. Returns 0, or -1 with an exception set when a write or
// the close failed, now or before (PcapError), or the file object or a
// signal handler raised; a failure that dump() has raised already is raised
// again only if again is true.
static int dumper_release(DumperObject *dumper, bool again)
{
    pcap_dumper_t *handle = dumper->dumper;
    if (handle == nullptr)
        return 0;
    DumpState *state = dumper->state;
    int status = 0;
    int reason = 0;
    if (state->stream != nullptr) {
        bool kept;
        status = write_stream_close(state->stream, &kept);
        reason = errno;
        if (kept)
            return -1;
        state->stream = nullptr;
    } else {
        reason = pcap_dump_flush(handle) == 0 ? 0 : errno;
        status = reason != 0 || ferror(pcap_dump_file(handle)) ? -2 : 0;
        pcap_dump_close(handle);
    }
    dumper->dumper = nullptr;
    if (status == -2) {
        if (again || !state->reported)
            raise_write_error(state, reason);
        else
            status = 0;
    }
    return status < 0 ? -1 : 0;
}

// Finishes the file of a Dumper that nobody will call again (dropped, or
// collected in a cycle). A failure that no call has raised goes to the
// interpreter's hook for errors it cannot raise, without the object: the
// hook may keep what it is handed, and this one is going. What a file
// object would not take is lost then, and reported the same way.
static void dumper_finish(DumperObject *dumper)
{
    if (dumper->dumper == nullptr)
        return;
    SavedException saved;
    if (dumper_release(dumper, false) < 0)
        PyErr_WriteUnraisable(nullptr);
    if (dumper->dumper != nullptr) {
        write_stream_discard(dumper->state->stream, false);
        dumper->state->stream = nullptr;
        dumper->dumper = nullptr;
    }
}

// New reference to a Dumper that owns handle, whose messages call the file
// name, or null with an exception set and handle still the caller's. nano:
// the file's timestamps are in nanoseconds.
static PyObject *dumper_new(pcap_dumper_t *handle, const char *name, WriteStream *stream, bool nano)
{
    if (ready_type(&Pdumpertype) < 0)
        return nullptr;
    DumpState *state = new (std::nothrow) DumpState;
    if (state == nullptr)
        return PyErr_NoMemory();
    try {
        state->name = name;
    } catch (const std::exception &) {
        delete state;
        return PyErr_NoMemory();
    }
    state->stream = stream;
    state->nano = nano;
    DumperObject *dumper = PyObject_GC_New(DumperObject, &Pdumpertype);
    if (dumper == nullptr) {
        delete state;
        return nullptr;
    }
    dumper->dumper = handle;
    dumper->state = state;
    PyObject_GC_Track(dumper);
    return reinterpret_cast<PyObject *>(dumper);
}

PyObject *new_pcapdumper(pcap_dumper_t *handle)
{
    // Native code hands over a stream whose name it does not give; libpcap
    // calls such a stream "stream" too. Nor does it give the unit of the
    // file's timestamps: taken to be libpcap's default, microseconds.
    return dumper_new(handle, "stream", nullptr, false);
}

// A dump handle of pcap over a new stream of the module's, which takes the
// file header and keeps it until it is given somewhere to write. label is
// the file as libpcap's refusals name it, function the call that refuses a
// handle that is not activated. Returns null with PcapError set.
static pcap_dumper_t *open_dump_stream(pcap_t *pcap, const char *label, const char *function, WriteStream **stream)
{
    // pcap_dump_fopen() does not check activation: it would write link
    // type 0 for a handle that has none.
    if (pcap_datalink(pcap) == PCAP_ERROR_NOT_ACTIVATED) {
        raise_pcap_status_format(PCAP_ERROR_NOT_ACTIVATED, "%s: not-yet-activated pcap_t passed to %s", label,
                                 function);
        return nullptr;
    }
    *stream = write_stream_new();
    if (*stream == nullptr)
        return nullptr;
    pcap_dumper_t *handle = pcap_dump_fopen(pcap, (*stream)->file);
    if (handle != nullptr)
        return handle;
    // The stream takes the header whatever happens, so the refusal is of the
    // link type, which pcap_dump_fopen() (1.10.3) words for a "stream" and
    // leaves the stream open for. A header it could not write, the one other
    // failure, closes it.
    std::string_view message = pcap_geterr(pcap);
    bool closed = message.starts_with("Can't write to stream");
    if (message.starts_with("stream: "))
        message.remove_prefix(sizeof "stream: " - 1);
    raise_pcap_status_format(PCAP_ERROR, "%s: %s", label, message.data());
    write_stream_discard(*stream, closed);
    return nullptr;
}

static PyObject *raise_open_error(const char *path, WriteStream *stream)
{
    if (errno != 0)  // else a signal handler raised while the open waited
        PyErr_Format(PcapError, "%s: %s", path, std::strerror(errno));
    write_stream_discard(stream, false);
    return nullptr;
}

// The Dumper over handle and stream, or null with an exception set and both
// released.
static PyObject *dumper_over(pcap_t *pcap, pcap_dumper_t *handle, const char *name, WriteStream *stream)
{
    // libpcap gave the file the magic number of the handle's precision.
    bool nano = pcap_get_tstamp_precision(pcap) == PCAP_TSTAMP_PRECISION_NANO;
    PyObject *dumper = dumper_new(handle, name, stream, nano);
    if (dumper == nullptr)
        write_stream_discard(stream, false);
    return dumper;
}

// pcap_dump_open(p, "-") (1.10.3) writes to the C library's stdout, which
// pcap_dump_close() then closes, and descriptor 1 with it. This writes to a
// duplicate of descriptor 1 instead.
static PyObject *open_standard_output(pcap_t *pcap, const char *function)
{
    WriteStream *stream;
    pcap_dumper_t *handle = open_dump_stream(pcap, "-", function, &stream);
    if (handle == nullptr)
        return nullptr;
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        PyErr_Format(PcapError, "standard output: %s", std::strerror(errno));
        write_stream_discard(stream, false);
        return nullptr;
    }
    off_t position = lseek(fd, 0, SEEK_CUR);
    write_stream_attach_fd(stream, fd, position < 0 ? 0 : position);
    return dumper_over(pcap, handle, "standard output", stream);
}

PyObject *dumper_open(pcap_t *pcap, const char *filename)
{
    if (std::strcmp(filename, "-") == 0)
        return open_standard_output(pcap, "pcap_dump_open");
    WriteStream *stream;
    pcap_dumper_t *handle = open_dump_stream(pcap, filename, "pcap_dump_open", &stream);
    if (handle == nullptr)
        return nullptr;
    int fd = raw_open(filename, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return raise_open_error(filename, stream);
    write_stream_attach_fd(stream, fd, 0);
    return dumper_over(pcap, handle, filename, stream);
}

PyObject *dumper_open_append(pcap_t *pcap, const char *filename)
{
    if (std::strcmp(filename, "-") == 0)
        return open_standard_output(pcap, "pcap_dump_open_append");
    WriteStream *stream;
    pcap_dumper_t *handle = open_dump_stream(pcap, filename, "pcap_dump_open_append", &stream);
    if (handle == nullptr)
        return nullptr;
    int fd = raw_open(filename, O_RDWR | O_CREAT | O_APPEND);
    if (fd < 0)
        return raise_open_error(filename, stream);
    // Nothing is written unless the file is empty or has the same header,
    // and records that follow can be read.
    pcap_file_header ours;
    off_t end = 0;
    int found = -1;
    if (!write_stream_header(stream, &ours))
        PyErr_Format(PcapError, "%s: no file header to compare", filename);
    else
        found = check_append(fd, ours, filename, &end);
    if (found < 0) {
        close(fd);
        write_stream_discard(stream, false);
        return nullptr;
    }
    if (found == 1)
        write_stream_drop_held(stream);
    write_stream_attach_fd(stream, fd, end);
    // An empty file gets its header at once: another Dumper appending to it
    // from now on finds it there, and writes none of its own.
    int written = found == 0 ? write_stream_flush(stream, false) : 0;
    if (written != 0) {
        if (written == -2)
            PyErr_Format(PcapError, "Can't write to %s: %s", filename, std::strerror(errno));
        write_stream_discard(stream, false);
        return nullptr;
    }
    return dumper_over(pcap, handle, filename, stream);
}

PyObject *dumper_fopen(pcap_t *pcap, PyObject *file)
{
    if (!PyObject_HasAttrString(file, "write")) {
        PyErr_Format(PyExc_TypeError, "a binary file object with write() is required, not %.200s",
                     Py_TYPE(file)->tp_name);
        return nullptr;
    }
    WriteStream *stream;
    pcap_dumper_t *handle = open_dump_stream(pcap, "stream", "pcap_dump_fopen", &stream);
    if (handle == nullptr)
        return nullptr;
    if (!write_stream_attach_object(stream, file)) {
        write_stream_discard(stream, false);
        return nullptr;
    }
    return dumper_over(pcap, handle, "stream", stream);
}

// ---------------------------------------------------------------------------

static int dumper_traverse(PyObject *self, visitproc visit, void *arg)
{
    const DumpState *state = reinterpret_cast<DumperObject *>(self)->state;
    if (state != nullptr && state->stream != nullptr)
        return write_stream_traverse(state->stream, visit, arg);
    return 0;
}

// The collector breaks a cycle through the file object (a file object that
// holds its own Dumper) here, once the finalizer has written the file out.
static int dumper_clear(PyObject *self)
{
    dumper_finish(reinterpret_cast<DumperObject *>(self));
    return 0;
}

// Dropped or collected: the file is finished while the file object is still
// whole, before the collector clears anything.
static void dumper_finalize(PyObject *self)
{
    dumper_finish(reinterpret_cast<DumperObject *>(self));
}

static void dumper_dealloc(PyObject *self)
{
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // brought back to life
    PyObject_GC_UnTrack(self);
    DumperObject *dumper = reinterpret_cast<DumperObject *>(self);
    dumper_finish(dumper);
    delete dumper->state;
    PyObject_GC_Del(self);
}

PyDoc_STRVAR(close_doc, "close the dump file");
static PyObject *dumper_close(PyObject *self, PyObject *)
{
    DumperObject *dumper = dumper_receiver(self);
    if (dumper == nullptr)
        return nullptr;
    Turn turn(dumper, false);
    if (!turn || dumper_release(dumper, true) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Raises PcapError for a record that the file cannot hold, as
// pkthdr_to_file judged hdr: written, it would read back as another time.
static PyObject *raise_unwritable_time(const DumpState *state, const pcap_pkthdr &hdr, FileTime time)
{
    const char *name = state->name.c_str();
    if (time == FileTime::seconds_out_of_range)
        PyErr_Format(PcapError, "%s: a pcap file cannot hold a timestamp of %ld seconds (1970 to 2106 only)", name,
                     static_cast<long>(hdr.ts.tv_sec));
    else
        PyErr_Format(PcapError, "%s: a pcap file cannot hold the fraction of a second of this timestamp", name);
    return nullptr;
}

// After a record went to the stream, when the stream's error flag is set or
// the stream needs attention: the record's outcome.
static PyObject *dump_outcome(DumperObject *dumper, int reason)
{
    if (WriteStream *stream = dumper->state->stream) {
        if (write_stream_raised(stream) < 0)
            return nullptr;
        if (stream->error != 0)
            return raise_write_error(dumper->state, stream->error);
    }
    // The flag stays set, so every later record is refused the same way.
    if (ferror_unlocked(pcap_dump_file(dumper->dumper)))
        return raise_write_error(dumper->state, reason);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(dump_doc, "dump a packet to the file");
static PyObject *dumper_dump(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    DumperObject *dumper = dumper_receiver(self);
    if (dumper == nullptr)
        return nullptr;
    PyObject *header;
    const char *data;
    Py_ssize_t length;
    // The common call, dump(header, bytes), skips the tuple parser: "y#" of
    // a bytes object yields exactly its buffer and size. Anything else goes
    // through the parser, whose results and errors stand.
    Ref tuple;
    if (nargs == 2 && PyBytes_CheckExact(args[1])) {
        header = args[0];
        data = PyBytes_AS_STRING(args[1]);
        length = PyBytes_GET_SIZE(args[1]);
    } else if (!(tuple = Ref::steal(positional_tuple(args, nargs)))
               || !PyArg_ParseTuple(tuple.get(), "Oy#", &header, &data, &length)) {
        return nullptr;
    }
    pcap_pkthdr hdr;
    FileTime time = pkthdr_to_file(header, dumper->state->nano, &hdr);
    if (time == FileTime::not_a_pkthdr)
        return nullptr;
#ifdef Py_GIL_DISABLED
    Turn turn(dumper, false);
    if (!turn)
        return nullptr;
#endif
    if (dumper->dumper == nullptr) {
        PyErr_SetString(PcapError, "Dumper is already closed.");
        return nullptr;
    }
    if (time != FileTime::fits)
        return raise_unwritable_time(dumper->state, hdr, time);
    WriteStream *stream = dumper->state->stream;
    if (stream != nullptr && write_stream_attention(stream)) {
        if (dumper_wait(dumper, true) < 0)
            return nullptr;
        stream = dumper->state->stream;
    }
    // libpcap writes caplen bytes from data; never let it read past what was
    // given. The record then says how many bytes it really holds.
    if (static_cast<Py_ssize_t>(hdr.caplen) > length)
        hdr.caplen = static_cast<bpf_u_int32>(length);
    FILE *file = pcap_dump_file(dumper->dumper);
    pcap_dump(reinterpret_cast<u_char *>(dumper->dumper), &hdr, reinterpret_cast<const u_char *>(data));
    // The interpreter lock serialises all use of the stream: no stdio lock.
    if (ferror_unlocked(file) || (stream != nullptr && write_stream_attention(stream)))
        return dump_outcome(dumper, errno);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(flush_doc, "flushes the dump file");
static PyObject *dumper_flush(PyObject *self, PyObject *)
{
    DumperObject *dumper = dumper_receiver(self);
    if (dumper == nullptr)
        return nullptr;
    Turn turn(dumper, true);
    if (!turn)
        return nullptr;
    int status;
    if (WriteStream *stream = dumper->state->stream)
        status = write_stream_flush(stream);
    else
        status = pcap_dump_flush(dumper->dumper) == 0 ? 0 : -2;
    if (status == -2)
        return raise_write_error(dumper->state, errno);
    if (status < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyDoc_STRVAR(ftell_doc, "returns the file position");
// The file's own position once what was dumped has gone out: after a flush,
// what the descriptor (or the file object's tell()) says, so that another
// writer appending to the same file is counted too.
static PyObject *dumper_ftell(PyObject *self, PyObject *)
{
    DumperObject *dumper = dumper_receiver(self);
    if (dumper == nullptr)
        return nullptr;
    Turn turn(dumper, true);
    if (!turn)
        return nullptr;
    DumpState *state = dumper->state;
    long long position;
    if (state->stream != nullptr) {
        position = write_stream_tell(state->stream);
        if (position == -1)
            return nullptr;
    } else {
        position = pcap_dump_ftell64(dumper->dumper);
        if (position < 0)
            position = -2;
    }
    if (position == -2) {
        if (state->stream != nullptr && state->stream->error != 0)
            return raise_write_error(state, state->stream->error);
        PyErr_Format(PcapError, "%s: %s", state->name.c_str(), std::strerror(errno));
        return nullptr;
    }
    return PyLong_FromLongLong(position);
}

static PyMethodDef dumper_methods[] = {
    {"close", dumper_close, METH_VARARGS, close_doc},
    {"dump", fast_method(dumper_dump), METH_FASTCALL, dump_doc},
    {"flush", dumper_flush, METH_NOARGS, flush_doc},
    {"ftell", dumper_ftell, METH_NOARGS, ftell_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject Pdumpertype = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Dumper",
    .tp_basicsize = sizeof(DumperObject),
    .tp_itemsize = 0,
    .tp_dealloc = dumper_dealloc,
    .tp_getattr = wirelet_getattr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = dumper_traverse,
    .tp_clear = dumper_clear,
    .tp_methods = dumper_methods,
    .tp_finalize = dumper_finalize,
};
