// Async iteration of a Reader.
#include "async_reads.h"

#include <atomic>
#include <climits>

#include "errors.h"
#include "handle.h"
#include "live_wait.h"
#include "pyglue.h"
#include "read_stream.h"
#include "reads.h"
#include "ref.h"
#include "wait.h"

// The loop gets a turn once the steps have handed over this many packets
// since its last one. A count, not a clock: a step costs the same whatever
// the machine's load, and so does the iteration.
static constexpr unsigned short turn_packets = 256;
// How long a step waits before it asks a file object with no data again:
// with a descriptor that the loop watches, and without one.
static constexpr long long object_poll_ms = 50, object_sleep_ms = 5;

// Interned names, made once and kept.
static struct {
    PyObject *done, *set_result, *create_future, *add_reader, *remove_reader, *call_later, *cancel, *is_closed,
        *future_blocking, *fileno;
} names;

static bool make_names()
{
    struct {
        PyObject **slot;
        const char *text;
    } table[] = {{&names.done, "done"},
                 {&names.set_result, "set_result"},
                 {&names.create_future, "create_future"},
                 {&names.add_reader, "add_reader"},
                 {&names.remove_reader, "remove_reader"},
                 {&names.call_later, "call_later"},
                 {&names.cancel, "cancel"},
                 {&names.is_closed, "is_closed"},
                 {&names.future_blocking, "_asyncio_future_blocking"},
                 {&names.fileno, "fileno"}};
    for (auto &name : table) {
        if (*name.slot == nullptr && (*name.slot = PyUnicode_InternFromString(name.text)) == nullptr)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The loop's side: its callback, and the calls made to it.

// The callback of every registration: completes the step's future, once.
// The loop may call it again before the step resumes (a descriptor stays
// readable), and after a cancellation.
static PyObject *complete_future(PyObject *, PyObject *future)
{
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, names.done));
    if (!done)
        return nullptr;
    if (done.get() == Py_False) {
        Ref set = Ref::steal(PyObject_CallMethodOneArg(future, names.set_result, Py_None));
        if (!set)
            return nullptr;
    }
    Py_RETURN_NONE;
}

static PyMethodDef complete_future_def = {"complete_future", complete_future, METH_O, nullptr};
static PyObject *complete_future_callable;  // made once and kept

bool async_reads_start()
{
    return make_names() && (complete_future_callable = PyCFunction_New(&complete_future_def, nullptr)) != nullptr;
}

// asyncio.get_running_loop(): a new reference, or null with RuntimeError
// ("no running event loop") or what the import raised.
static PyObject *running_loop()
{
    // Looked up the first time it is needed, whatever the threads: a thread
    // that finds another's made meanwhile drops its own.
    static std::atomic<PyObject *> get_running_loop{nullptr};
    PyObject *get = get_running_loop.load();
    if (get == nullptr) {
        Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
        Ref made = Ref::steal(asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr);
        if (!made)
            return nullptr;
        if (get_running_loop.compare_exchange_strong(get, made.get()))
            get = made.release();
    }
    return PyObject_CallNoArgs(get);
}

// A call made while giving a step's registrations back: what it raises is
// reported to sys.unraisablehook, since the step has its own outcome.
static void call_reporting(PyObject *object, PyObject *name, PyObject *arg)
{
    Ref result = Ref::steal(arg != nullptr ? PyObject_CallMethodOneArg(object, name, arg)
                                           : PyObject_CallMethodNoArgs(object, name));
    if (!result)
        PyErr_WriteUnraisable(object);
}

// ---------------------------------------------------------------------------
// The awaitable.

enum class Step : unsigned char {
    fresh,      // not started, or running
    suspended,  // yielded to the loop, holding its claim
    finished,   // returned its packet or raised
};

struct NextPacketObject {
    PyObject_HEAD
    PyObject *reader;  // the Reader, owned until the step finishes (see retire())
    Step state;
    bool claimed;      // a user of the handle, with Handle::awaiting set
    unsigned epoch;    // fork_epoch when it took the claim
    PyObject *loop;    // the loop its registrations are in, owned, or null
    PyObject *future;  // the future it yielded, owned; null for a turn given to the loop
    PyObject *timer;   // the loop's timer handle that completes the future, owned, or null
    int fd;            // the descriptor the loop watches for it, or -1
    int wake_fd;       // the wake descriptor the loop watches beside it, or -1
};

extern PyTypeObject NextPacketType;

static Handle *record_of(const NextPacketObject *self)
{
    return reinterpret_cast<ReaderObject *>(self->reader)->handle;
}

// The wake descriptor that close() and breakloop() signal for h's reads, or
// null where there is none to watch (a regular file, a file object).
static const Wake *wake_of(const Handle *h)
{
    if (h->kind == HandleKind::waited)
        return &h->wake;
    if (h->kind == HandleKind::stream && h->stream != nullptr && h->stream->raw.wake)
        return &h->stream->raw.wake;
    return nullptr;
}

// Taken by a step that waits or gives the loop a turn, while its read
// still holds the handle: a close() in another thread between the two
// would close the handle under the wait.
static void take_claim(NextPacketObject *self, Handle *h)
{
    {
        ObjectLock lock(h->mutex);
        ++h->users;
        h->awaiting = true;
        self->claimed = true;
        self->epoch = fork_epoch;
    }
    self->state = Step::suspended;
}

// Gives the claim back; touches no Python object but through the handle's
// close, which the last user runs.
static void release_claim(NextPacketObject *self)
{
    if (!self->claimed)
        return;
    self->claimed = false;
    Handle *h = record_of(self);
    Left left;
    {
        ObjectLock lock(h->mutex);
        if (self->epoch != fork_epoch) {
            // A child of fork(): the record forgets the claim of the parent's
            // iteration, once, when it is first looked at here.
            if (h->epoch != fork_epoch)
                handle_after_fork(h);
            return;
        }
        h->awaiting = false;
        left = end_use_locked(h);
    }
    if (left != Left::nothing)
        handle_finish(h, left);
}

// Ends a suspension: the registrations are removed from the loop, the
// future and the timer dropped, and the claim given back. An exception set
// on entry stays set.
static void end_suspension(NextPacketObject *self)
{
    if (self->state != Step::suspended)
        return;
    self->state = Step::fresh;
    SavedException kept;
    Handle *h = record_of(self);
    if (self->loop != nullptr && self->epoch == fork_epoch) {
        Ref closed = Ref::steal(PyObject_CallMethodNoArgs(self->loop, names.is_closed));
        if (!closed)
            PyErr_WriteUnraisable(self->loop);
        if (closed.get() == Py_False) {
            if (self->timer != nullptr)
                call_reporting(self->timer, names.cancel, nullptr);
            for (int fd : {self->fd, self->wake_fd}) {
                Ref number = Ref::steal(fd >= 0 ? PyLong_FromLong(fd) : nullptr);
                if (number)
                    call_reporting(self->loop, names.remove_reader, number.get());
            }
        }
        // A wake that came with neither close() nor breakloop() behind it
        // (left by a breakloop() whose read had ended) would wake the next
        // wait at once, and the one after.
        const Wake *wake = wake_of(h);
        if (self->wake_fd >= 0 && wake != nullptr && !h->closed && !h->break_requested)
            wake->drain();
    }
    self->fd = self->wake_fd = -1;
    Py_CLEAR(self->timer);
    Py_CLEAR(self->future);
    Py_CLEAR(self->loop);
    release_claim(self);
}

// What a step that found nothing to read waits for.
struct WaitFor {
    int fd = -1;             // a descriptor to watch, or -1
    int wake_fd = -1;        // the wake descriptor beside it, or -1
    long long delay_ms = -1; // a timer, or -1
    bool object = false;     // fd is a file object's fileno(), which the loop may refuse
};

static WaitFor what_to_wait_for(Handle *h)
{
    WaitFor what;
    if (h->kind == HandleKind::waited) {
        what.fd = pcap_get_selectable_fd(h->pcap);
        what.wake_fd = h->wake.fd();
        // The read timeout wakes a quiet capture, as it wakes next(); the
        // iteration goes on waiting.
        if (h->timeout_ms > 0)
            what.delay_ms = h->timeout_ms;
        // libpcap asks for a bound while it watches a device that went down.
        if (const timeval *required = pcap_get_required_select_timeout(h->pcap)) {
            long long ms = required->tv_sec * 1000LL + (required->tv_usec + 999) / 1000;
            if (what.delay_ms < 0 || ms < what.delay_ms)
                what.delay_ms = ms;
        }
        return what;
    }
    RawIO &raw = h->stream->raw;
    if (raw.object == nullptr) {
        what.fd = raw.fd;
        what.wake_fd = raw.wake.fd();
        return what;
    }
    // A file object: its fileno() where it has one, asked again now and
    // then, since its buffers are its own; else short sleeps. close() has
    // no wake descriptor to signal here, and the timer lets it be seen.
    Ref fileno = Ref::steal(PyObject_CallMethodNoArgs(raw.object, names.fileno));
    long number = fileno ? PyLong_AsLong(fileno.get()) : -1;
    PyErr_Clear();
    what.object = true;
    what.fd = number >= 0 && number <= INT_MAX ? static_cast<int>(number) : -1;
    what.delay_ms = what.fd >= 0 ? object_poll_ms : object_sleep_ms;
    return what;
}

// loop.add_reader(fd, complete_future, future): true, or false with the
// exception set.
static bool add_reader(NextPacketObject *self, int fd)
{
    Ref number = Ref::steal(PyLong_FromLong(fd));
    if (!number)
        return false;
    PyObject *args[] = {self->loop, number.get(), complete_future_callable, self->future};
    Ref result = Ref::steal(PyObject_VectorcallMethod(names.add_reader, args, 4, nullptr));
    return static_cast<bool>(result);
}

// Registers what the step waits for in the running loop and yields a future
// that completes when it comes. The step holds its claim, so that no Python
// code run from here (the loop's methods, a file object's fileno()) can
// close the handle under the registrations.
static PySendResult wait_in_loop(NextPacketObject *self, Handle *h, PyObject **result)
{
    Ref loop = Ref::steal(running_loop());
    Ref future = Ref::steal(loop ? PyObject_CallMethodNoArgs(loop.get(), names.create_future) : nullptr);
    // A Task takes only a future that says it was awaited, as Future.__await__ says.
    if (!future || PyObject_SetAttr(future.get(), names.future_blocking, Py_True) < 0) {
        end_suspension(self);
        return PYGEN_ERROR;
    }
    self->loop = loop.release();
    self->future = future.release();
    WaitFor what = what_to_wait_for(h);
    if (what.fd >= 0) {
        if (add_reader(self, what.fd)) {
            self->fd = what.fd;
        } else if (what.object) {
            // A descriptor that the loop cannot watch (a regular file's):
            // short sleeps instead.
            PyErr_Clear();
            what.delay_ms = object_sleep_ms;
        } else {
            end_suspension(self);
            return PYGEN_ERROR;
        }
    }
    if (what.wake_fd >= 0) {
        if (!add_reader(self, what.wake_fd)) {
            end_suspension(self);
            return PYGEN_ERROR;
        }
        self->wake_fd = what.wake_fd;
    }
    if (what.delay_ms >= 0) {
        Ref delay = Ref::steal(PyFloat_FromDouble(static_cast<double>(what.delay_ms) / 1000.0));
        PyObject *args[] = {self->loop, delay.get(), complete_future_callable, self->future};
        if (delay)
            self->timer = PyObject_VectorcallMethod(names.call_later, args, 4, nullptr);
        if (self->timer == nullptr) {
            end_suspension(self);
            return PYGEN_ERROR;
        }
    }
    *result = Py_NewRef(self->future);
    return PYGEN_NEXT;
}

enum class Ready {
    packet,   // hdr and data are set
    nothing,  // nothing to read now: wait
    end,      // the end of the file, breakloop(), close(), or a handle that reads nothing
    raised,   // an exception is set
};

// One packet if one is ready, without waiting.
static Ready read_ready(Handle *h, pcap_pkthdr **hdr, const u_char **data)
{
    pcap_t *handle = h->pcap;
    int status;
    switch (h->kind) {
    case HandleKind::waited:
        // libpcap's handle never waits (live_wait.h).
        status = pcap_next_ex(handle, hdr, data);
        if (status == 1)
            return Ready::packet;
        if (status == 0 || nothing_to_read(h, status))
            return Ready::nothing;
        break;
    case HandleKind::stream: {
        CaptureStream *stream = h->stream;
        begin_stream_read(stream);
        stream->raw.no_wait = true;
        status = pcap_next_ex(handle, hdr, data);
        stream->raw.no_wait = false;
        if (status == 1)
            return Ready::packet;
        if (status != PCAP_ERROR)
            return Ready::end;
        // A record cut short is given to libpcap again by the next read.
        switch (end_failed_read(stream)) {
        case StreamFailure::raised:
            return Ready::raised;
        case StreamFailure::no_data:
            return Ready::nothing;
        case StreamFailure::woken:
            if (h->closed || h->break_requested)
                return Ready::end;
            stream->raw.wake.drain();
            return Ready::nothing;
        default:
            break;
        }
        break;
    }
    default:
        // A capture file through libpcap's own stream, or a handle that
        // reads nothing (dead, not activated): none of them waits.
        status = pcap_next_ex(handle, hdr, data);
        if (status == 1)
            return Ready::packet;
        break;
    }
    if (status == PCAP_ERROR) {
        raise_pcap_error(handle);
        return Ready::raised;
    }
    return Ready::end;
}

static PySendResult finish(NextPacketObject *self, PySendResult outcome)
{
    self->state = Step::finished;
    return outcome;
}

static PySendResult stop(NextPacketObject *self)
{
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return finish(self, PYGEN_ERROR);
}

// One step: the next packet (PYGEN_RETURN), a future or a turn for the loop
// (PYGEN_NEXT), or an exception (PYGEN_ERROR): StopAsyncIteration at the
// end of the file, after breakloop() and once the Reader is closed.
static PySendResult next_packet_step(NextPacketObject *self, PyObject **result)
{
    *result = nullptr;
    if (self->state == Step::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()");
        return PYGEN_ERROR;
    }
    if (self->state == Step::suspended) {
        // Sent to before its future is done (a second awaiter, or a driver
        // of its own): the same future again, as asyncio's futures do.
        if (self->future != nullptr) {
            Ref done = Ref::steal(PyObject_CallMethodNoArgs(self->future, names.done));
            if (!done) {
                end_suspension(self);
                return finish(self, PYGEN_ERROR);
            }
            if (done.get() == Py_False) {
                *result = Py_NewRef(self->future);
                return PYGEN_NEXT;
            }
        }
        end_suspension(self);
    }
    ReaderObject *reader = reinterpret_cast<ReaderObject *>(self->reader);
    if (reader_closed(reader))
        return stop(self);
    Handle *h = reader->handle;
    Ready ready = Ready::nothing;
    bool turn = false;
    {
        Entry entry(self->reader, Access::read);
        if (!entry) {
            // Closed in another thread since the look above: the end, as then.
            if (reader_closed(reader)) {
                PyErr_Clear();
                return stop(self);
            }
            return finish(self, PYGEN_ERROR);
        }
        if (h->kind == HandleKind::plain && pcap_file(h->pcap) == nullptr) {
            PyErr_SetString(PcapError, "this capture has no descriptor to wait on: it cannot be read asynchronously");
            return finish(self, PYGEN_ERROR);
        }
        if (take_break_request(h)) {
            ready = Ready::end;
        } else if (h->run >= turn_packets) {
            turn = true;
        } else {
            pcap_pkthdr *hdr = nullptr;
            const u_char *data = nullptr;
            ready = read_ready(h, &hdr, &data);
            if (ready == Ready::packet) {
                ++h->run;
                // Made while the read still holds the handle: data is libpcap's.
                *result = iteration_step_pair(h, hdr, data);
                return finish(self, *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR);
            }
        }
        if (ready == Ready::nothing)
            take_claim(self, h);
    }
    if (ready == Ready::raised)
        return finish(self, PYGEN_ERROR);
    // The read's end may have closed the handle: a signal handler, or a
    // file object's method, called close() meanwhile.
    if (ready == Ready::end || reader_closed(reader)) {
        end_suspension(self);
        return stop(self);
    }
    h->run = 0;
    if (!turn) {
        PySendResult outcome = wait_in_loop(self, h, result);
        return outcome == PYGEN_ERROR ? finish(self, outcome) : outcome;
    }
    // A bare yield: asyncio's Task runs the step again at the loop's next turn.
    *result = Py_NewRef(Py_None);
    return PYGEN_NEXT;
}

// StopIteration(value), as a generator's return raises it (a tuple value
// must not become the exception's arguments); value is stolen.
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
// From 3.12 the interpreter's SEND takes a value from tp_iternext only this
// way, and fetches the exception and drops it at once. So one instance is
// kept and refilled while nobody else holds it and nothing was left on it
// (a traceback, a context, notes): no exception is made per packet.
static PyObject *kept_stop;

static void set_stop_iteration(PyObject *value)
{
    Ref owned = Ref::steal(value);
    Ref args = Ref::steal(PyTuple_Pack(1, value));
    if (!args)
        return;
    auto *stop = reinterpret_cast<PyStopIterationObject *>(kept_stop);
    if (stop != nullptr && Py_REFCNT(kept_stop) == 1 && stop->dict == nullptr && stop->notes == nullptr
        && stop->traceback == nullptr && stop->context == nullptr && stop->cause == nullptr) {
        Py_XSETREF(stop->args, args.release());
        Py_XSETREF(stop->value, owned.release());
    } else {
        PyObject *made = PyObject_Call(PyExc_StopIteration, args.get(), nullptr);
        if (made == nullptr)
            return;
        Py_XSETREF(kept_stop, made);
    }
    PyErr_SetRaisedException(Py_NewRef(kept_stop));
}

// The kept instance lets go of the last pair, which the next step refills
// if nobody else holds it.
static inline void drop_kept_stop_value()
{
    if (kept_stop != nullptr && Py_REFCNT(kept_stop) == 1) {
        auto *stop = reinterpret_cast<PyStopIterationObject *>(kept_stop);
        Py_CLEAR(stop->value);
        Py_XSETREF(stop->args, PyTuple_New(0));
    }
}
#else
static void set_stop_iteration(PyObject *value)
{
    Ref owned = Ref::steal(value);
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (stop)
        PyErr_SetObject(PyExc_StopIteration, stop.get());
}

static inline void drop_kept_stop_value()
{
}
#endif

// A finished step lets go of its Reader, and is kept by the record for the
// Reader's next __anext__(), which hands it out again once nobody else holds
// it: no awaitable is made per packet. A step in use is never kept there, so
// one dropped while it waits is freed, and gives its claim back.
static void retire(NextPacketObject *self)
{
    if (self->reader == nullptr)
        return;
#ifndef Py_GIL_DISABLED
    // The free-threaded build cannot tell that nobody else holds a step:
    // a new one each time there.
    Handle *h = record_of(self);
    // Not once the handle is closed: its close drops the kept step.
    if (h->next_step == nullptr && h->pcap != nullptr)
        h->next_step = Py_NewRef(reinterpret_cast<PyObject *>(self));
#endif
    Py_CLEAR(self->reader);
}

static PySendResult next_packet_am_send(PyObject *op, PyObject *arg, PyObject **result)
{
    NextPacketObject *self = reinterpret_cast<NextPacketObject *>(op);
    if (arg != Py_None) {
        *result = nullptr;
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to the awaitable of __anext__()");
        return PYGEN_ERROR;
    }
    PySendResult outcome = next_packet_step(self, result);
    if (self->state == Step::finished)
        retire(self);
    return outcome;
}

static PyObject *next_packet_iternext(PyObject *op)
{
    drop_kept_stop_value();
    PyObject *result;
    PySendResult outcome = next_packet_am_send(op, Py_None, &result);
    if (outcome != PYGEN_RETURN)
        return result;
    set_stop_iteration(result);
    return nullptr;
}

static PyObject *next_packet_await(PyObject *op)
{
    return Py_NewRef(op);
}

// ---------------------------------------------------------------------------
// Construction, collection, finalisation.

PyObject *reader_aiter(PyObject *self)
{
    if (enter(self) == nullptr)
        return nullptr;
    return Py_NewRef(self);
}

PyObject *reader_anext(PyObject *self)
{
    Handle *h = reinterpret_cast<ReaderObject *>(self)->handle;
    auto *step = reinterpret_cast<NextPacketObject *>(h->next_step);
    if (step != nullptr && Py_REFCNT(step) == 1) {
        // The kept step: finished, holding nothing. The record's reference
        // is the caller's now.
        h->next_step = nullptr;
    } else {
        if (ready_type(&NextPacketType) < 0)
            return nullptr;
        step = PyObject_GC_New(NextPacketObject, &NextPacketType);
        if (step == nullptr)
            return nullptr;
        step->claimed = false;
        step->epoch = 0;
        step->loop = step->future = step->timer = nullptr;
        step->fd = step->wake_fd = -1;
        PyObject_GC_Track(step);
    }
    step->reader = Py_NewRef(self);
    step->state = Step::fresh;
    return reinterpret_cast<PyObject *>(step);
}

static int next_packet_traverse(PyObject *op, visitproc visit, void *arg)
{
    NextPacketObject *self = reinterpret_cast<NextPacketObject *>(op);
    Py_VISIT(self->reader);
    Py_VISIT(self->loop);
    Py_VISIT(self->future);
    Py_VISIT(self->timer);
    return 0;
}

// The finaliser ran first (the collector runs every finaliser of a cycle
// before it clears any member), so the registrations are gone: the claim is
// given back here only if it has not run.
static int next_packet_clear(PyObject *op)
{
    NextPacketObject *self = reinterpret_cast<NextPacketObject *>(op);
    release_claim(self);
    self->state = Step::finished;
    Py_CLEAR(self->timer);
    Py_CLEAR(self->future);
    Py_CLEAR(self->loop);
    Py_CLEAR(self->reader);
    return 0;
}

// A step dropped or collected while suspended: the loop forgets it and the
// Reader is free again.
static void next_packet_finalize(PyObject *op)
{
    end_suspension(reinterpret_cast<NextPacketObject *>(op));
}

static void next_packet_dealloc(PyObject *op)
{
    NextPacketObject *self = reinterpret_cast<NextPacketObject *>(op);
    if (self->state == Step::suspended && PyObject_CallFinalizerFromDealloc(op) < 0)
        return;  // resurrected by the loop's methods
    PyObject_GC_UnTrack(op);
    next_packet_clear(op);
    PyObject_GC_Del(op);
}

// ---------------------------------------------------------------------------
// The generator-like methods: send(), throw() and close(), which asyncio,
// `yield from` and anext() call.

static PyObject *next_packet_send(PyObject *op, PyObject *arg)
{
    PyObject *result;
    drop_kept_stop_value();
    PySendResult outcome = next_packet_am_send(op, arg, &result);
    if (outcome != PYGEN_RETURN)
        return result;
    set_stop_iteration(result);
    return nullptr;
}

// The exception that throw(type[, value[, traceback]]) raises, as a
// generator makes it: a new reference, or null with TypeError set.
static PyObject *thrown_exception(PyObject *const *args, Py_ssize_t nargs)
{
    PyObject *type = args[0];
    PyObject *value = nargs > 1 && args[1] != Py_None ? args[1] : nullptr;
    PyObject *traceback = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Ref exception;
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exception = Ref::borrow(type);
    } else if (PyExceptionClass_Check(type)) {
        if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(type)))
            exception = Ref::borrow(value);
        else if (value == nullptr)
            exception = Ref::steal(PyObject_CallNoArgs(type));
        else if (PyTuple_Check(value))
            exception = Ref::steal(PyObject_Call(type, value, nullptr));
        else
            exception = Ref::steal(PyObject_CallOneArg(type, value));
        if (!exception)
            return nullptr;
        if (!PyExceptionInstance_Check(exception.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException", type);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %.200s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (traceback != nullptr && PyException_SetTraceback(exception.get(), traceback) < 0)
        return nullptr;
    return exception.release();
}

// A cancellation (or any exception) thrown in: the suspension ends, and the
// exception comes out of the await.
static PyObject *next_packet_throw(PyObject *op, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    NextPacketObject *self = reinterpret_cast<NextPacketObject *>(op);
    Ref exception = Ref::steal(thrown_exception(args, nargs));
    if (!exception)
        return nullptr;
    end_suspension(self);
    self->state = Step::finished;
    retire(self);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

static PyObject *next_packet_close(PyObject *op, PyObject *)
{
    NextPacketObject *self = reinterpret_cast<NextPacketObject *>(op);
    end_suspension(self);
    self->state = Step::finished;
    retire(self);
    Py_RETURN_NONE;
}

static PyMethodDef next_packet_methods[] = {
    {"send", next_packet_send, METH_O, nullptr},
    {"throw", fast_method(next_packet_throw), METH_FASTCALL, nullptr},
    {"close", next_packet_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyAsyncMethods next_packet_async = {
    .am_await = next_packet_await,
    .am_aiter = nullptr,
    .am_anext = nullptr,
    .am_send = next_packet_am_send,
};

PyTypeObject NextPacketType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "NextPacket",
    .tp_basicsize = sizeof(NextPacketObject),
    .tp_itemsize = 0,
    .tp_dealloc = next_packet_dealloc,
    .tp_as_async = &next_packet_async,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = next_packet_traverse,
    .tp_clear = next_packet_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = next_packet_iternext,
    .tp_methods = next_packet_methods,
    .tp_finalize = next_packet_finalize,
};
