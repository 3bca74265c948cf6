// The reads of a Reader: next(), next_batch(), iteration, loop() and
// dispatch(), and breakloop(), which ends them.
//
// A read holds the interpreter lock while libpcap cannot wait: on a capture
// file through the module's stream (read_stream.h), which gives it up only
// to refill its buffer, and on a live capture whose waiting the module took
// over (live_wait.h), where libpcap's handle is non-blocking and the lock is
// given up only in the module's poll(). Other handles are read without the
// lock, which the packet callback takes back for each packet.
#include "reads.h"

#include <algorithm>
#include <climits>

#include "batch.h"
#include "errors.h"
#include "handle.h"
#include "live_wait.h"
#include "pkthdr.h"
#include "pyglue.h"
#include "read_stream.h"
#include "wait.h"

// The packet pair (header, data) as a new tuple: the object that
// Py_BuildValue("(Oy#)") makes, built directly since it is made per packet.
static PyObject *packet_pair(PyObject *header, const u_char *data, Py_ssize_t length)
{
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), length));
    if (!bytes)
        return nullptr;
    PyObject *pair = PyTuple_New(2);
    if (pair == nullptr)
        return nullptr;
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(header));
    PyTuple_SET_ITEM(pair, 1, bytes.release());
    return pair;
}

// The header of a packet next() or iteration hands over, in the handle's
// unit; empty with PcapError set when it cannot be made.
static inline Ref packet_header(const Handle *h, const pcap_pkthdr *hdr)
{
    Ref header = Ref::steal(new_pkthdr(hdr, h->ts_form));
    if (!header)
        PyErr_SetString(PcapError, "Can't build pkthdr");
    return header;
}

// Settles libpcap's status of a read through the module's stream: false,
// with the exception set, when the stream raised one; else true, and a
// failure that the stream made without an error (closed or broken off
// meanwhile, or a file object with no data yet) becomes `ended`.
static inline bool settle_stream_read(Handle *h, int &status, int ended)
{
    if (status != PCAP_ERROR)
        return true;
    StreamFailure failure = end_failed_read(h->stream);
    if (failure == StreamFailure::raised)
        return false;
    if (failure != StreamFailure::none)
        status = ended;
    return true;
}

// One packet for next() and iteration: 1 with hdr and data set; 0 for none
// (the read timeout passed, the end of the file, breakloop() or close());
// -1 with an exception set. across_timeouts: a live read waits until a
// packet comes or the read is broken off, as loop() does.
static inline int read_packet(Handle *h, bool across_timeouts, pcap_pkthdr **hdr, const u_char **data)
{
    if (take_break_request(h))
        return 0;
    pcap_t *handle = h->pcap;
    int status;
    switch (h->kind) {
    case HandleKind::stream:
        begin_stream_read(h->stream);
        status = pcap_next_ex(handle, hdr, data);
        if (!settle_stream_read(h, status, 0))
            return -1;
        break;
    case HandleKind::waited: {
        // libpcap's handle is non-blocking and never waits: the lock is kept
        // but in the module's own wait.
        LiveWait live(h, across_timeouts);
        status = pcap_next_ex(handle, hdr, data);
        if (nothing_to_read(h, status))
            status = 0;
        while (status == 0 && live.waits()) {
            Waited waited = live.wait();
            if (waited == Waited::raised)
                return -1;
            if (waited != Waited::ready)
                break;
            status = pcap_next_ex(handle, hdr, data);
            if (nothing_to_read(h, status))
                status = 0;
        }
        break;
    }
    default:
        // libpcap waits: without the lock, a timeout at a time.
        for (;;) {
            Py_BEGIN_ALLOW_THREADS
            status = pcap_next_ex(handle, hdr, data);
            Py_END_ALLOW_THREADS
            if (status != 0 || !across_timeouts || h->closed || h->break_requested)
                break;
            if (!serve_signals())
                return -1;
        }
        break;
    }
    if (status == 1)
        return 1;
    // A request that ended this read is spent.
    take_break_request(h);
    if (status == PCAP_ERROR) {
        raise_pcap_error(handle);
        return -1;
    }
    return 0;
}

const char next_doc[] = "returns next packet";
PyObject *reader_next(PyObject *self, PyObject *)
{
    Entry entry(self, Access::read);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();

    pcap_pkthdr *hdr = nullptr;
    const u_char *data = nullptr;
    int status = read_packet(h, false, &hdr, &data);
    if (status < 0)
        return nullptr;
    if (status == 0) {
        // Timeout, end of file, a read broken off, or a handle that cannot
        // read (not activated): no packet, and the data is empty bytes,
        // never None.
        return packet_pair(Py_None, reinterpret_cast<const u_char *>(""), 0);
    }
    Ref header = packet_header(h, hdr);
    if (!header)
        return nullptr;
    return packet_pair(header.get(), data, hdr->caplen);
}

// ---------------------------------------------------------------------------
// Batches: the packets that one read takes, into columns.

// What a batch read hands libpcap's callback.
struct BatchContext {
    BatchBuilder &builder;
    pcap_t *pcap;
    int64_t max_bytes;
    bool short_of_memory = false;
    bool broken = false;  // the callback asked libpcap to stop
};

// Appends a packet, and makes room for the next before libpcap hands it
// over: a packet taken from libpcap is never lost for want of memory. The
// read stops once max_bytes of data are in, or memory ran out; libpcap
// hands over no packet after the request. Touches no Python object: a read
// without the interpreter lock runs it too.
static void batch_callback(u_char *user, const pcap_pkthdr *hdr, const u_char *bytes)
{
    BatchContext &ctx = *reinterpret_cast<BatchContext *>(user);
    if (!ctx.builder.append(hdr, bytes) || !ctx.builder.reserve())
        ctx.short_of_memory = true;
    if (!ctx.broken && (ctx.short_of_memory || ctx.builder.size() >= ctx.max_bytes)) {
        ctx.broken = true;
        pcap_breakloop(ctx.pcap);
    }
}

// Up to count packets into the builder, through as many dispatches as a
// count past what an int holds takes: libpcap's last status.
static int dispatch_batch(BatchContext &ctx, int64_t count)
{
    int status;
    do {
        int64_t left = count - ctx.builder.count();
        int most = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
        status = pcap_dispatch(ctx.pcap, most, batch_callback, reinterpret_cast<u_char *>(&ctx));
        if (status < most)
            break;
    } while (ctx.builder.count() < count && !ctx.broken);
    return status;
}

static void clear_break_request(pcap_t *handle);

// A live read serves the signal handlers between rounds of libpcap's
// dispatch, each of at most this many packets: a flood can keep the ring
// from ever running dry.
static constexpr int64_t PACKETS_BETWEEN_SIGNALS = 65536;

// The read of a batch, as read_packet reads one packet: what is ready, up
// to count packets or max_bytes of their data, waiting as next() waits
// when nothing is. 0, or -1 with an exception set; b holds the packets read
// either way.
static int read_batch_into(Handle *h, BatchBuilder &b, int64_t count, int64_t max_bytes, bool across_timeouts)
{
    if (take_break_request(h))
        return 0;
    pcap_t *handle = h->pcap;
    BatchContext ctx{b, handle, max_bytes};
    if (!b.reserve()) {
        PyErr_NoMemory();
        return -1;
    }
    int status;
    switch (h->kind) {
    case HandleKind::stream:
        // The records in the stream's buffer are taken with the lock held;
        // the stream gives it up only to refill.
        begin_stream_read(h->stream);
        status = dispatch_batch(ctx, count);
        if (!settle_stream_read(h, status, 0))
            return -1;
        break;
    case HandleKind::waited: {
        // libpcap's non-blocking dispatch, over and over, with the module's
        // waits between while nothing has come.
        LiveWait live(h, across_timeouts);
        for (;;) {
            status = dispatch_batch(ctx, std::min(count, b.count() + PACKETS_BETWEEN_SIGNALS));
            if (nothing_to_read(h, status))
                status = 0;
            if (status < 0 || ctx.broken || b.count() >= count)
                break;
            if (status > 0) {
                if (!serve_signals())
                    return -1;
                if (h->closed || h->break_requested)
                    break;
                continue;
            }
            if (b.count() > 0 || !live.waits())
                break;
            Waited waited = live.wait();
            if (waited == Waited::raised)
                return -1;
            if (waited != Waited::ready)
                break;
        }
        break;
    }
    default:
        if (pcap_file(handle) != nullptr) {
            // libpcap's own stream, which may wait for the disk: one release
            // of the lock for the batch.
            Py_BEGIN_ALLOW_THREADS
            status = dispatch_batch(ctx, count);
            Py_END_ALLOW_THREADS
            break;
        }
        // libpcap waits, a timeout at a time, and hands over one buffer.
        for (;;) {
            Py_BEGIN_ALLOW_THREADS
            status = dispatch_batch(ctx, count);
            Py_END_ALLOW_THREADS
            if (b.count() > 0 || status < 0 || ctx.broken || !across_timeouts || h->closed || h->break_requested)
                break;
            if (!serve_signals())
                return -1;
        }
        break;
    }
    // libpcap leaves the callback's break request set on a capture file.
    if (ctx.broken && status >= 0 && !h->closed)
        clear_break_request(handle);
    // A request this read ended on is spent; one made while a read of a
    // file without the lock took its full count ends the next read.
    if (b.count() < count)
        take_break_request(h);
    if (ctx.short_of_memory) {
        PyErr_NoMemory();
        return -1;
    }
    if (status == PCAP_ERROR) {
        raise_pcap_error(handle);
        return -1;
    }
    return 0;
}

// The packets held since an error cut a batch read short, up to count of
// them; the rest stay held for the next read.
static PyObject *hand_over_held(Handle *h, int64_t count)
{
    int64_t held = batch_length(h->held_batch);
    if (held <= count) {
        PyObject *batch = h->held_batch;
        h->held_batch = nullptr;
        return batch;
    }
    Ref front = Ref::steal(batch_slice(h->held_batch, 0, count));
    Ref rest = Ref::steal(front ? batch_slice(h->held_batch, count, held) : nullptr);
    if (!rest)
        return nullptr;
    Py_SETREF(h->held_batch, rest.release());
    return front.release();
}

PyObject *read_batch(PyObject *self, int64_t count, int64_t max_bytes, bool across_timeouts)
{
    Entry entry(self, Access::read);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    if (h->held_batch != nullptr)
        return hand_over_held(h, count);
    // Made first: a read cut short keeps its packets without allocating
    // with an exception pending.
    Ref batch = Ref::steal(new_batch(h->ts_form));
    if (!batch)
        return nullptr;
    BatchBuilder builder(count, h->batch_packet_bytes, h->ts_form);
    int status = read_batch_into(h, builder, count, max_bytes, across_timeouts);
    if (builder.count() > 0)
        h->batch_packet_bytes = builder.size() / builder.count();
    finish_batch(batch.get(), builder);
    if (status < 0) {
        // Kept for the next batch read; closing the Reader drops them with
        // its handle.
        if (batch_length(batch.get()) > 0)
            Py_XSETREF(h->held_batch, batch.release());
        return nullptr;
    }
    return batch.release();
}

const char next_batch_doc[] = "returns up to count packets at once, as a Batch";
PyObject *reader_next_batch(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "n:next_batch", &count))
        return nullptr;
    if (count < 1) {
        PyErr_SetString(PyExc_ValueError, "next_batch() count must be at least 1");
        return nullptr;
    }
    return read_batch(self, count, INT64_MAX, false);
}

// iter(reader) is the Reader; a closed one cannot start an iteration.
PyObject *reader_iter(PyObject *self)
{
    if (enter(self) == nullptr)
        return nullptr;
    return Py_NewRef(self);
}

// The pair (header, data) of one step of an iteration. A for statement
// drops each pair as it unpacks it: the last one, once nobody else holds it,
// is refilled instead of freed and made anew, as zip() does. Its items are
// never containers, so the collector has nothing to track in it.
static PyObject *iteration_pair(Handle *h, const pcap_pkthdr *hdr, const u_char *data)
{
    Ref header = packet_header(h, hdr);
    if (!header)
        return nullptr;
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), hdr->caplen));
    if (!bytes)
        return nullptr;
    PyObject *pair = h->pair;
#ifndef Py_GIL_DISABLED
    // The free-threaded build cannot tell that nobody else holds the pair:
    // a new one each time there, as zip() makes.
    if (pair != nullptr && Py_REFCNT(pair) == 1) {
        Ref old_header = Ref::steal(PyTuple_GET_ITEM(pair, 0));
        Ref old_data = Ref::steal(PyTuple_GET_ITEM(pair, 1));
        PyTuple_SET_ITEM(pair, 0, header.release());
        PyTuple_SET_ITEM(pair, 1, bytes.release());
        return Py_NewRef(pair);
    }
#endif
    pair = PyTuple_New(2);
    if (pair == nullptr)
        return nullptr;
    PyTuple_SET_ITEM(pair, 0, header.release());
    PyTuple_SET_ITEM(pair, 1, bytes.release());
#ifndef Py_GIL_DISABLED
    Py_XSETREF(h->pair, Py_NewRef(pair));
#endif
    return pair;
}

PyObject *iteration_step_pair(Handle *h, const pcap_pkthdr *hdr, const u_char *data)
{
    return iteration_pair(h, hdr, data);
}

// The pairs next() returns, until the end of the file, breakloop() or
// close(); a live capture waits across its read timeouts.
PyObject *reader_iternext(PyObject *self)
{
    Entry entry(self, Access::read);
    if (!entry) {
        // A closed Reader's iteration ends, whichever thread closed it.
        if (reader_closed(reinterpret_cast<ReaderObject *>(self)))
            PyErr_Clear();
        return nullptr;
    }
    Handle *h = entry.get();

    pcap_pkthdr *hdr = nullptr;
    const u_char *data = nullptr;
    // Waiting across timeouts concerns only live reads: a file read never
    // times out.
    if (read_packet(h, true, &hdr, &data) <= 0)
        return nullptr;
    return iteration_pair(h, hdr, data);
}

const char breakloop_doc[] = "stops the running read, or the next one";
// A control like close(): allowed beside a read in another thread, from
// the read's own callable and from a signal handler.
PyObject *reader_breakloop(PyObject *self, PyObject *)
{
    Entry entry(self, Access::query);
    if (!entry)
        return nullptr;
    handle_break(entry.get());
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Callback capture.

// What one loop() or dispatch() call hands to the packet callback through
// libpcap. It lives on the method's stack and never outlives the call.
struct PcapCallbackContext {
    PcapCallbackContext(Handle *handle, PyObject *callable, PyThreadState *state)
        : pcap(handle->pcap), record(handle), ts_form(handle->ts_form), callback(Ref::borrow(callable)),
          thread_state(state)
    {
    }
    // A daemon thread ended at exit (by pthread_exit, when the packet
    // callback takes the lock back) unwinds through here without the lock:
    // the callable's reference is left to the process's end.
    ~PcapCallbackContext()
    {
        if (!holds_lock())
            (void)callback.release();
    }
    PcapCallbackContext(const PcapCallbackContext &) = delete;
    PcapCallbackContext &operator=(const PcapCallbackContext &) = delete;

    pcap_t *pcap;                // the Reader's handle, not owned
    Handle *record;              // its record, for breakloop() requests
    unsigned char ts_form;       // how the handle's timestamps read (TS_ in pkthdr.h)
    Ref callback;                // the Python callable
    PyThreadState *thread_state; // the calling thread's state, taken with the lock held
    int delivered = 0;           // packets the callable returned from
    unsigned since_check = 0;    // packets since the signal handlers last ran
    long long next_offer_ns = 0; // when to give the lock up next, once known
    bool failed = false;         // an exception is pending and the capture was broken off
    bool broken = false;         // breakloop() broke the capture off
};

// Hands one packet to the callable. Called with the interpreter lock held.
static void deliver_packet(PcapCallbackContext &ctx, const pcap_pkthdr *hdr, const u_char *bytes)
{
    Ref header = Ref::steal(new_pkthdr(hdr, ctx.ts_form));
    Ref data;
    if (header)
        data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes), hdr->caplen));
    Ref result;
    if (data) {
        // A vector call, with the slot before the arguments free for the
        // callee's own use (a bound method puts its receiver there).
        PyObject *argv[] = {nullptr, header.get(), data.get()};
        result = Ref::steal(
            PyObject_Vectorcall(ctx.callback.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (!result) {
        // The exception stays set for the method to return.
        ctx.failed = true;
        pcap_breakloop(ctx.pcap);
        return;
    }
    ++ctx.delivered;
    // breakloop() from the callable, a signal handler it ran or another
    // thread while it ran: libpcap stops after this packet.
    if (ctx.record->break_requested && !ctx.broken) {
        ctx.broken = true;
        pcap_breakloop(ctx.pcap);
    }
}

// libpcap's per-packet callback: runs without the interpreter lock and takes
// it only while the packet is with Python.
static void packet_callback(u_char *user, const pcap_pkthdr *hdr, const u_char *bytes)
{
    PcapCallbackContext &ctx = *reinterpret_cast<PcapCallbackContext *>(user);
    PyEval_RestoreThread(ctx.thread_state);
    // Once the capture has been broken off nothing more is delivered: the
    // callable is never called with an exception pending.
    if (!ctx.failed)
        deliver_packet(ctx, hdr, bytes);
    PyEval_SaveThread();
}

// The same, for a capture that holds the lock throughout.
static void locked_packet_callback(u_char *user, const pcap_pkthdr *hdr, const u_char *bytes)
{
    PcapCallbackContext &ctx = *reinterpret_cast<PcapCallbackContext *>(user);
    if (!ctx.failed)
        deliver_packet(ctx, hdr, bytes);
}

// Twice the interpreter's switch interval, in nanoseconds.
static long long twice_the_switch_interval()
{
    double seconds = 0.005;
    Ref result;
    if (PyObject *get = PySys_GetObject("getswitchinterval"))
        result = Ref::steal(PyObject_CallNoArgs(get));
    if (result && PyFloat_Check(result.get()))
        seconds = PyFloat_AS_DOUBLE(result.get());
    PyErr_Clear();
    return static_cast<long long>(2e9 * (seconds < 1.0 ? seconds : 1.0));
}

// A live capture can walk a whole ring in one dispatch, and a callable that
// runs no Python code (a function written in C) never lets another thread
// run or a signal handler act. So every so many packets the handlers run,
// and the lock is given up once twice the switch interval has passed since
// the read began or last gave it up: a thread waiting for the lock asks for it only
// after one interval without a release, and each release starts its wait
// afresh, so giving it up more often would starve that thread instead.
static void serve_others(PcapCallbackContext &ctx)
{
    long long now = monotonic_ns();
    if (ctx.next_offer_ns == 0) {
        ctx.next_offer_ns = now + twice_the_switch_interval();
    } else if (now >= ctx.next_offer_ns) {
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
        ctx.next_offer_ns = monotonic_ns() + twice_the_switch_interval();
    }
    if (!serve_signals()) {
        ctx.failed = true;
        pcap_breakloop(ctx.pcap);
    }
}

// The packet callback of a live capture, which holds the lock throughout.
static void live_packet_callback(u_char *user, const pcap_pkthdr *hdr, const u_char *bytes)
{
    PcapCallbackContext &ctx = *reinterpret_cast<PcapCallbackContext *>(user);
    if (ctx.failed)
        return;
    deliver_packet(ctx, hdr, bytes);
    if (++ctx.since_check >= 1024 && !ctx.failed) {
        ctx.since_check = 0;
        serve_others(ctx);
    }
}

static void discard_packet(u_char *, const pcap_pkthdr *, const u_char *)
{
}

// libpcap 1.10 leaves a break request set when a capture file's read returns
// a count after the callback broke it (pcap_dispatch, or pcap_loop whose count
// ran out on that packet); the next read on the handle would then stop at
// once. A read with the request set only clears it and returns -2, touching
// no packet, so one read clears it here. Live handles clear the request
// themselves before they return.
static void clear_break_request(pcap_t *handle)
{
    if (pcap_file(handle) != nullptr)
        pcap_dispatch(handle, 1, discard_packet, nullptr);
}

// A capture on a live handle whose waiting the module took over: libpcap's
// non-blocking dispatch, over and over, with the module's waits between.
// dispatch() ends once it has delivered packets or its timeout passed;
// loop() once count packets have come. Runs with the interpreter lock.
static int capture_live(PcapCallbackContext &ctx, LiveWait &live, int count, bool loop)
{
    u_char *user = reinterpret_cast<u_char *>(&ctx);
    int left = count;
    for (;;) {
        int delivered = pcap_dispatch(ctx.pcap, left, live_packet_callback, user);
        if (nothing_to_read(ctx.record, delivered))
            delivered = 0;
        if (delivered < 0 || ctx.failed)
            return delivered;
        if (loop) {
            if (count > 0 && (left -= delivered) <= 0)
                return 0;
            if (delivered > 0)
                continue;
        } else if (delivered > 0 || !live.waits()) {
            return delivered;
        }
        switch (live.wait()) {
        case Waited::ready:
            break;
        case Waited::timed_out:
            return 0;
        case Waited::woken:
            return PCAP_ERROR_BREAK;
        case Waited::raised:
            ctx.failed = true;
            return PCAP_ERROR_BREAK;
        }
    }
}

static PyObject *reader_capture(PyObject *self, PyObject *args, const char *format, bool loop)
{
    if (enter(self) == nullptr)
        return nullptr;
    int count;
    PyObject *callable;
    if (!PyArg_ParseTuple(args, format, &count, &callable))
        return nullptr;
    Entry entry(self, Access::read);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();

    if (take_break_request(h)) {
        if (loop)
            Py_RETURN_NONE;
        return PyLong_FromLong(0);
    }
    PcapCallbackContext ctx(h, callable, PyThreadState_Get());
    u_char *user = reinterpret_cast<u_char *>(&ctx);
    int status;
    switch (h->kind) {
    case HandleKind::stream:
        begin_stream_read(h->stream);
        status = loop ? pcap_loop(ctx.pcap, count, locked_packet_callback, user)
                      : pcap_dispatch(ctx.pcap, count, locked_packet_callback, user);
        // The packets delivered before the stream ended the read are the
        // result.
        if (!settle_stream_read(h, status, PCAP_ERROR_BREAK))
            return nullptr;
        break;
    case HandleKind::waited: {
        LiveWait live(h, loop);
        status = capture_live(ctx, live, count, loop);
        break;
    }
    default:
        PyEval_SaveThread();
        status = loop ? pcap_loop(ctx.pcap, count, packet_callback, user)
                      : pcap_dispatch(ctx.pcap, count, packet_callback, user);
        PyEval_RestoreThread(ctx.thread_state);
        break;
    }

    // A request this read ended on, or one that woke its wait, is spent.
    bool broken = take_break_request(h) || ctx.broken;
    if ((ctx.failed || broken) && status >= 0 && !h->closed)
        clear_break_request(ctx.pcap);
    if (ctx.failed)
        return nullptr;
    if (status == PCAP_ERROR_BREAK) {
        // Broken off by close() or breakloop() with no exception behind
        // it: the packets delivered so far are the result.
        status = ctx.delivered;
    } else if (status < 0) {
        return raise_pcap_error(ctx.pcap, status);
    }
    if (loop)
        Py_RETURN_NONE;
    return PyLong_FromLong(status);
}

const char loop_doc[] = "loops packet dispatching";
PyObject *reader_loop(PyObject *self, PyObject *args)
{
    return reader_capture(self, args, "iO:loop", true);
}

const char dispatch_doc[] = "dispatchs packets";
PyObject *reader_dispatch(PyObject *self, PyObject *args)
{
    return reader_capture(self, args, "iO:dispatch", false);
}
