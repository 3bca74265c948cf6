// The raw layer under the module's capture-file streams.
#include "raw_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pyglue.h"
#include "ref.h"

// The method names, interned once and kept: a fresh str per call would
// fill the interpreter's method cache, which keeps the names it is asked
// for. Made the first time they are needed, once whatever the threads.
struct Names {
    PyObject *readinto = PyUnicode_InternFromString("readinto");
    PyObject *read = PyUnicode_InternFromString("read");
    PyObject *write = PyUnicode_InternFromString("write");
    PyObject *release = PyUnicode_InternFromString("release");
    PyObject *tell = PyUnicode_InternFromString("tell");
    PyObject *fileno = PyUnicode_InternFromString("fileno");
};

// The names, or null with an exception set when one could not be made.
static const Names *names()
{
    static const Names made;
    if (made.readinto && made.read && made.write && made.release && made.tell && made.fileno)
        return &made;
    if (!PyErr_Occurred())
        PyErr_NoMemory();
    return nullptr;
}

bool raw_io_start()
{
    return names() != nullptr;
}

int raw_open(const char *path, int flags)
{
    for (;;) {
        int fd, error;
        Py_BEGIN_ALLOW_THREADS
        fd = open(path, flags | O_CLOEXEC, 0666);
        error = errno;
        Py_END_ALLOW_THREADS
        if (fd >= 0 || error != EINTR) {
            errno = error;
            return fd;
        }
        if (!serve_signals()) {
            errno = 0;
            return -1;
        }
    }
}

bool raw_attach_fd(RawIO &raw, int fd, bool owns)
{
    raw.fd = fd;
    raw.owns_fd = owns;
    struct stat about;
    raw.may_block = fstat(fd, &about) != 0 || !S_ISREG(about.st_mode);
    return !raw.may_block || raw.wake.open();
}

bool raw_attach_object(RawIO &raw, PyObject *object, bool reading)
{
    const Names *known = names();
    if (known == nullptr)
        return false;
    PyObject *readinto = known->readinto, *read = known->read, *write = known->write;
    raw.readinto = reading && PyObject_HasAttr(object, readinto);
    PyObject *name = !reading ? write : raw.readinto ? readinto : read;
    Ref method = Ref::steal(PyObject_HasAttr(object, name) ? PyObject_GetAttr(object, name) : nullptr);
    if (!method) {
        if (reading)
            PyErr_Format(PyExc_TypeError, "a binary file object with readinto() or read() is required, not '%.200s'",
                         Py_TYPE(object)->tp_name);
        else
            PyErr_Format(PyExc_TypeError, "a binary file object with write() is required, not %.200s",
                         Py_TYPE(object)->tp_name);
        return false;
    }
    raw.object = Py_NewRef(object);
    raw.method = method.release();
    return true;
}

// ---------------------------------------------------------------------------
// Reading.

// Whether a read of the descriptor would wait, asked without waiting: none
// when it would not, else would_block, or woken when the wake descriptor
// was signalled.
static RawFailure read_would_wait(const RawIO &raw)
{
    pollfd fds[2] = {{raw.fd, POLLIN, 0}, {raw.wake.fd(), POLLIN, 0}};
    if (poll(fds, 2, 0) == 0)
        return RawFailure::would_block;
    return fds[1].revents != 0 ? RawFailure::woken : RawFailure::none;
}

static ssize_t read_descriptor(RawIO &raw, char *dest, size_t size, RawFailure &why)
{
    for (;;) {
        if (raw.may_block && raw.no_wait) {
            why = read_would_wait(raw);
            if (why != RawFailure::none)
                return -1;
        } else if (raw.may_block) {
            switch (poll_once(raw.fd, POLLIN, raw.wake.fd(), -1)) {
            case Polled::woken:
                why = RawFailure::woken;
                return -1;
            case Polled::raised:
                why = RawFailure::raised;
                return -1;
            case Polled::served:
                continue;
            case Polled::ready:
            case Polled::timed_out:
                break;
            }
        }
        ssize_t got;
        int error;
        Py_BEGIN_ALLOW_THREADS
        got = read(raw.fd, dest, size);
        error = errno;
        Py_END_ALLOW_THREADS
        if (got >= 0)
            return got;
        // A descriptor left non-blocking by its owner: wait in poll().
        if (raw.may_block && (error == EAGAIN || error == EWOULDBLOCK)) {
            if (raw.no_wait) {
                why = RawFailure::would_block;
                return -1;
            }
            continue;
        }
        if (error == EINTR) {
            if (serve_signals())
                continue;
            why = RawFailure::raised;
            return -1;
        }
        why = RawFailure::failed;
        errno = error;
        return -1;
    }
}

// Whether the exception set says the object has no data yet (or takes no
// more): BlockingIOError.
static bool blocking_raised()
{
    return PyErr_ExceptionMatches(PyExc_BlockingIOError);
}

// A bytearray of size bytes for readinto(): the one kept from before when
// nobody else holds it, else a new one.
static PyObject *read_buffer(RawIO &raw, size_t size)
{
    if (raw.buffer != nullptr && Py_REFCNT(raw.buffer) == 1
        && reinterpret_cast<PyByteArrayObject *>(raw.buffer)->ob_exports == 0) {
        if (static_cast<size_t>(PyByteArray_GET_SIZE(raw.buffer)) == size
            || PyByteArray_Resize(raw.buffer, static_cast<Py_ssize_t>(size)) == 0)
            return raw.buffer;
        PyErr_Clear();
    }
    Py_CLEAR(raw.buffer);
    raw.buffer = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    return raw.buffer;
}

// Ends the memoryview handed to readinto(), as CPython's buffered reader
// does, keeping any exception already set. A view the object made of it
// keeps it (and the bytearray) alive: the bytearray is then the view's, and
// the next read takes a new one.
static void release_view(RawIO &raw, PyObject *view)
{
    const Names *known = names();
    PyObject *release = known != nullptr ? known->release : nullptr;
    bool released;
    {
        SavedException saved;
        released = Ref::steal(release ? PyObject_CallMethodNoArgs(view, release) : nullptr).get() != nullptr;
    }
    if (!released)
        Py_CLEAR(raw.buffer);
}

static ssize_t read_object(RawIO &raw, char *dest, size_t size, RawFailure &why)
{
    size = std::min<size_t>(size, PY_SSIZE_T_MAX);
    RawBusy busy(raw);
    Ref result;
    ssize_t got = -1;
    if (raw.readinto) {
        PyObject *buffer = read_buffer(raw, size);
        Ref view = Ref::steal(buffer != nullptr ? PyMemoryView_FromObject(buffer) : nullptr);
        if (view) {
            // The bytearray stays alive while this reference is held, whatever
            // the object does with it.
            Ref held = Ref::borrow(buffer);
            result = Ref::steal(PyObject_CallOneArg(raw.method, view.get()));
            if (result && result.get() != Py_None) {
                got = PyLong_AsSsize_t(result.get());
                if (got == -1 && PyErr_Occurred()) {
                    got = -1;
                } else if (got < 0 || static_cast<size_t>(got) > size) {
                    PyErr_Format(PyExc_ValueError, "readinto() returned %zd, outside 0 to %zu", got, size);
                    got = -1;
                } else {
                    // Copied while the view still pins the bytearray: it cannot
                    // be resized under the copy.
                    std::memcpy(dest, PyByteArray_AS_STRING(buffer), static_cast<size_t>(got));
                }
            }
            release_view(raw, view.get());
            if (raw.buffer != nullptr && (reinterpret_cast<PyByteArrayObject *>(buffer)->ob_exports != 0
                                          || Py_REFCNT(buffer) > 2))
                Py_CLEAR(raw.buffer);
        }
    } else {
        result = Ref::steal(PyObject_CallFunction(raw.method, "n", static_cast<Py_ssize_t>(size)));
        if (result && result.get() != Py_None) {
            Py_buffer view;
            if (PyObject_GetBuffer(result.get(), &view, PyBUF_SIMPLE) == 0) {
                if (static_cast<size_t>(view.len) > size) {
                    PyErr_Format(PyExc_ValueError, "read() returned %zd bytes, more than the %zu asked for",
                                 view.len, size);
                } else {
                    std::memcpy(dest, view.buf, static_cast<size_t>(view.len));
                    got = view.len;
                }
                PyBuffer_Release(&view);
            }
        }
    }
    if (got >= 0)
        return got;
    if (result.get() == Py_None || (!result && blocking_raised())) {
        PyErr_Clear();
        why = RawFailure::would_block;
        return -1;
    }
    why = RawFailure::raised;
    return -1;
}

ssize_t raw_read(RawIO &raw, char *dest, size_t size, RawFailure &why)
{
    why = RawFailure::none;
    if (raw.object != nullptr)
        return read_object(raw, dest, size, why);
    RawBusy busy(raw);
    return read_descriptor(raw, dest, size, why);
}

// ---------------------------------------------------------------------------
// Writing.

static RawFailure write_descriptor(RawIO &raw, const char *data, size_t size, size_t &done)
{
    while (done < size) {
        ssize_t written;
        int error;
        Py_BEGIN_ALLOW_THREADS
        written = write(raw.fd, data + done, size - done);
        error = errno;
        Py_END_ALLOW_THREADS
        if (written >= 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        // A descriptor in non-blocking mode (standard output may be) is
        // waited for rather than failed.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (poll_once(raw.fd, POLLOUT, -1, -1) != Polled::raised)
                continue;
            return RawFailure::raised;
        }
        if (error != EINTR) {
            errno = error;
            return RawFailure::failed;
        }
        if (!serve_signals())
            return RawFailure::raised;
    }
    return RawFailure::none;
}

// After write() raised BlockingIOError: what it says the object took of
// left bytes, or -1 with an exception set for a count that cannot be.
static Py_ssize_t characters_written(Py_ssize_t left)
{
#if PY_VERSION_HEX >= 0x030C0000
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    PyObject *error = raised.get();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), traceback_ref = Ref::steal(traceback);
    PyObject *error = value;
#endif
    Py_ssize_t taken = 0;
    Ref count = Ref::steal(error != nullptr ? PyObject_GetAttrString(error, "characters_written") : nullptr);
    if (count)
        taken = PyNumber_AsSsize_t(count.get(), PyExc_OverflowError);
    bool bad = (taken == -1 && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) || taken < 0
               || taken > left;
    PyErr_Clear();  // no characters_written: nothing was taken
    if (bad) {
        PyErr_Format(PyExc_ValueError, "write() raised BlockingIOError with characters_written outside 0 to %zd",
                     left);
        return -1;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised.release());
#else
    PyErr_Restore(type_ref.release(), value_ref.release(), traceback_ref.release());
#endif
    return taken;
}

static RawFailure write_object(RawIO &raw, const char *data, size_t size, size_t &done)
{
    RawBusy busy(raw);
    while (done < size) {
        Py_ssize_t left = static_cast<Py_ssize_t>(std::min<size_t>(size - done, PY_SSIZE_T_MAX));
        // A bytes object of its own each time: the object may keep it.
        Ref chunk = Ref::steal(PyBytes_FromStringAndSize(data + done, left));
        if (!chunk)
            return RawFailure::raised;
        Ref result = Ref::steal(PyObject_CallOneArg(raw.method, chunk.get()));
        if (!result) {
            if (blocking_raised()) {
                Py_ssize_t taken = characters_written(left);
                if (taken < 0)
                    return RawFailure::raised;
                done += static_cast<size_t>(taken);
                return RawFailure::would_block;
            }
            return RawFailure::raised;
        }
        if (result.get() == Py_None) {
            // As CPython's buffered writer words it for a raw file that took nothing.
            Ref args = Ref::steal(Py_BuildValue("(isi)", EAGAIN, "write could not complete without blocking", 0));
            if (args)
                PyErr_SetObject(PyExc_BlockingIOError, args.get());
            return args ? RawFailure::would_block : RawFailure::raised;
        }
        Py_ssize_t taken = PyNumber_AsSsize_t(result.get(), PyExc_OverflowError);
        if (taken == -1 && PyErr_Occurred())
            return RawFailure::raised;
        if (taken <= 0 || taken > left) {
            PyErr_Format(PyExc_ValueError, "write() returned %zd for %zd bytes", taken, left);
            return RawFailure::raised;
        }
        done += static_cast<size_t>(taken);
    }
    return RawFailure::none;
}

RawFailure raw_write(RawIO &raw, const char *data, size_t size, size_t &done)
{
    if (raw.object != nullptr)
        return write_object(raw, data, size, done);
    RawBusy busy(raw);
    return write_descriptor(raw, data, size, done);
}

Polled raw_wait_readable(RawIO &raw, int timeout_ms)
{
    if (raw.object == nullptr)
        return poll_once(raw.fd, POLLIN, raw.wake.fd(), timeout_ms);
    // A file object tells its descriptor, if it has one; its own buffers
    // were found empty just before.
    int fd = -1;
    const Names *known = names();
    PyObject *name = known != nullptr ? known->fileno : nullptr;
    Ref fileno = Ref::steal(name != nullptr ? PyObject_CallMethodNoArgs(raw.object, name) : nullptr);
    if (fileno) {
        long number = PyLong_AsLong(fileno.get());
        fd = number >= 0 && number <= INT_MAX ? static_cast<int>(number) : -1;
    }
    PyErr_Clear();  // no descriptor: a short sleep instead
    int limit = fd >= 0 ? 50 : 5;
    return poll_once(fd, POLLIN, raw.wake.fd(), timeout_ms < 0 || timeout_ms > limit ? limit : timeout_ms);
}

long long raw_tell(RawIO &raw)
{
    if (raw.object == nullptr) {
        off_t position = lseek(raw.fd, 0, SEEK_CUR);
        return position < 0 ? -1 : static_cast<long long>(position);
    }
    const Names *known = names();
    PyObject *name = known != nullptr ? known->tell : nullptr;
    if (name == nullptr)
        return -1;
    if (!PyObject_HasAttr(raw.object, name))
        return -2;
    RawBusy busy(raw);
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(raw.object, name));
    if (!result)
        return -1;
    long long position = PyLong_AsLongLong(result.get());
    if (position < 0 && !PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "tell() returned %lld", position);
    return position < 0 ? -1 : position;
}

int raw_close(RawIO &raw)
{
    assert_lock_held();
    int error = 0;
    if (raw.owns_fd && raw.fd >= 0 && close(raw.fd) != 0)
        error = errno;
    raw.fd = -1;
    raw.wake.close();
    Py_CLEAR(raw.method);
    Py_CLEAR(raw.object);
    Py_CLEAR(raw.buffer);
    return error;
}
