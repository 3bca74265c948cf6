// Reader: the capture handle object and everything done through it but
// reading (reads.cpp).
#include "reader.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "arrow_stream.h"
#include "async_reads.h"
#include "compiler.h"
#include "dumper.h"
#include "errors.h"
#include "handle.h"
#include "live_wait.h"
#include "pkthdr.h"
#include "pyglue.h"
#include "read_stream.h"
#include "reads.h"
#include "values.h"

// Notes how the headers of h's handle read, once the handle's precision is
// fixed: on opening, and on activation of a handle from create(). Asked of
// libpcap here, once, rather than for each packet.
static void note_timestamp_form(Handle *h)
{
    unsigned char form = 0;
    if (pcap_get_tstamp_precision(h->pcap) == PCAP_TSTAMP_PRECISION_NANO)
        form |= TS_NANO;
    // pcapng files report their own major version, 1.
    if (pcap_file(h->pcap) != nullptr && pcap_major_version(h->pcap) == 2)
        form |= TS_CLASSIC_SECONDS;
    h->ts_form = form;
}

// For a live handle whose reads could not be made to answer the timeout,
// Ctrl-C and close(): take_over_waiting() failed, with errno set.
static void raise_no_wake_descriptor()
{
    PyErr_Format(PcapError, "Couldn't make the eventfd that wakes waiting reads: %s", std::strerror(errno));
}

PyObject *new_reader(pcap_t *handle, unsigned int net, unsigned int mask, const ReaderSetup &setup)
{
    if (ready_type(&Pcaptype) < 0)
        return nullptr;
    Handle *h = new (std::nothrow) Handle(handle, setup.kind);
    if (h == nullptr)
        return PyErr_NoMemory();
    h->stream = setup.stream;
    h->unactivated_fd = setup.unactivated_fd;
    note_timeout(h, setup.to_ms);
    if (setup.kind == HandleKind::waited && !take_over_waiting(h)) {
        raise_no_wake_descriptor();
        delete h;
        return nullptr;
    }
    ReaderObject *reader = PyObject_GC_New(ReaderObject, &Pcaptype);
    if (reader == nullptr) {
        delete h;
        return nullptr;
    }
    note_timestamp_form(h);
    reader->pcap = handle;
    reader->net = net;
    reader->mask = mask;
    reader->handle = h;
    PyObject_GC_Track(reader);
    return reinterpret_cast<PyObject *>(reader);
}

PyObject *new_pcapobject(pcap_t *handle, unsigned int net, unsigned int mask)
{
    // Native code hands over a handle libpcap reads through its own means.
    ReaderSetup setup{HandleKind::plain};
    if (pcap_file(handle) == nullptr)
        setup.kind = pcap_datalink(handle) == PCAP_ERROR_NOT_ACTIVATED ? HandleKind::unactivated : HandleKind::waited;
    return new_reader(handle, net, mask, setup);
}

// Lets go of the handle: the Reader counts as closed from now on.
static void reader_release(ReaderObject *reader)
{
    std::atomic_ref<pcap_t *>(reader->pcap).store(nullptr, std::memory_order_relaxed);
    handle_let_go(reader->handle);
}

// The collector sees the file object a capture file is read from, and its
// method and buffer: a file object that holds its own Reader makes a cycle.
// The kept step of an async iteration holds nothing, but is the Reader's.
static int reader_traverse(PyObject *self, visitproc visit, void *arg)
{
    const Handle *h = reinterpret_cast<ReaderObject *>(self)->handle;
    if (h != nullptr && h->stream != nullptr) {
        Py_VISIT(h->stream->raw.object);
        Py_VISIT(h->stream->raw.method);
        Py_VISIT(h->stream->raw.buffer);
    }
    if (h != nullptr)
        Py_VISIT(h->next_step);
    return 0;
}

// Clearing a Reader in a cycle closes it, which drops the file object.
static int reader_clear(PyObject *self)
{
    reader_release(reinterpret_cast<ReaderObject *>(self));
    return 0;
}

static void reader_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    ReaderObject *reader = reinterpret_cast<ReaderObject *>(self);
    reader->pcap = nullptr;
    handle_drop(reader->handle);
    PyObject_GC_Del(self);
}

// ---------------------------------------------------------------------------

// A setfilter() compile given up on (Ctrl-C) goes on in the background with
// a use of the handle of its own until it ends.
static void compile_given_up(void *arg, CompileJob *job)
{
    Handle *h = static_cast<Handle *>(arg);
    ObjectLock lock(h->mutex);
    h->compile = job;
    ++h->users;
}

// That compile has ended: the handle is free.
static void compile_given_up_ended(void *arg)
{
    Handle *h = static_cast<Handle *>(arg);
    Left left;
    {
        ObjectLock lock(h->mutex);
        h->compile = nullptr;
        left = end_use_locked(h);
    }
    if (left != Left::nothing)
        handle_finish(h, left);
}

PyDoc_STRVAR(setfilter_doc, "compiles and sets a BPF capture filter");
static PyObject *reader_setfilter(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    const char *expression;
    if (!PyArg_ParseTuple(args, "s:setfilter", &expression))
        return nullptr;
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    ReaderObject *reader = reinterpret_cast<ReaderObject *>(self);
    // The compile runs without the lock, under this call's claim: until it
    // ends, the record refuses other operations and defers close().
    pcap_t *handle = h->pcap;
    bpf_program program;
    char error[PCAP_ERRBUF_SIZE];
    CompileJob *running;
    CompileTarget target{handle, 0, 0, 1, reader->mask};
    target.abandoned = compile_given_up;
    target.abandoned_end = compile_given_up_ended;
    target.arg = h;
    {
        ObjectLock lock(h->mutex);
        h->compiling = true;
    }
    // Given up on (Ctrl-C), the installed filter stays as it was.
    Compiled compiled = compile_filter(target, expression, program, error, &running);
    {
        ObjectLock lock(h->mutex);
        h->compiling = false;
    }
    bool closed = h->closed;
    if (compiled == Compiled::program && !closed) {
        int status = pcap_setfilter(handle, &program);
        // libpcap keeps its own copy of an installed program.
        pcap_freecode(&program);
        if (status != 0)
            raise_pcap_error(handle, status);
    } else if (compiled == Compiled::program) {
        pcap_freecode(&program);
    }
    if (compiled == Compiled::raised || PyErr_Occurred())
        return nullptr;
    if (closed) {
        PyErr_SetString(PyExc_ValueError, "pcap is closed");
        return nullptr;
    }
    // libpcap's compiler refuses a handle that is not activated with
    // PCAP_ERROR; the refusal is of the handle, as set_datalink()'s is.
    if (compiled == Compiled::refused)
        return raise_pcap_status(error, pcap_datalink(handle) == PCAP_ERROR_NOT_ACTIVATED ? PCAP_ERROR_NOT_ACTIVATED
                                                                                          : PCAP_ERROR);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(dump_open_doc, "creates a dumper object");
static PyObject *reader_dump_open(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    const char *filename;
    if (!PyArg_ParseTuple(args, "s", &filename))
        return nullptr;
    Entry h(self, Access::change);
    return !h ? nullptr : dumper_open(h->pcap, filename);
}

PyDoc_STRVAR(dump_open_append_doc, "creates a dumper object appending to a capture file");
static PyObject *reader_dump_open_append(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    const char *filename;
    if (!PyArg_ParseTuple(args, "s:dump_open_append", &filename))
        return nullptr;
    Entry h(self, Access::change);
    return !h ? nullptr : dumper_open_append(h->pcap, filename);
}

PyDoc_STRVAR(dump_fopen_doc, "creates a dumper object writing to a binary file object");
static PyObject *reader_dump_fopen(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    PyObject *file;
    if (!PyArg_ParseTuple(args, "O:dump_fopen", &file))
        return nullptr;
    Entry h(self, Access::change);
    return !h ? nullptr : dumper_fopen(h->pcap, file);
}

PyDoc_STRVAR(close_doc, "close the capture");
// close() and __exit__(*args): no receiver test and no guard; closing a closed
// Reader does nothing.
static PyObject *reader_close(PyObject *self, PyObject *)
{
    reader_release(reinterpret_cast<ReaderObject *>(self));
    Py_RETURN_NONE;
}

static PyObject *reader_enter(PyObject *self, PyObject *)
{
    if (enter(self) == nullptr)
        return nullptr;
    return Py_NewRef(self);
}

// ---------------------------------------------------------------------------
// Handle queries, controls and injection.

// The stored network-order value as text, its bytes in memory order.
static PyObject *dotted_quad(unsigned int field)
{
    uint32_t v = ntohl(field);
    char text[20];
    snprintf(text, sizeof text, "%i.%i.%i.%i", static_cast<int>((v >> 24) & 255), static_cast<int>((v >> 16) & 255),
             static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255));
    return Py_BuildValue("s", text);
}

PyDoc_STRVAR(getnet_doc, "returns the network address for the device");
static PyObject *reader_getnet(PyObject *self, PyObject *)
{
    if (enter(self) == nullptr)
        return nullptr;
    return dotted_quad(reinterpret_cast<ReaderObject *>(self)->net);
}

PyDoc_STRVAR(getmask_doc, "returns the netmask for the device");
static PyObject *reader_getmask(PyObject *self, PyObject *)
{
    if (enter(self) == nullptr)
        return nullptr;
    return dotted_quad(reinterpret_cast<ReaderObject *>(self)->mask);
}

PyDoc_STRVAR(datalink_doc, "returns the link layer type");
static PyObject *reader_datalink(PyObject *self, PyObject *)
{
    Entry entry(self, Access::query);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    return Py_BuildValue("i", pcap_datalink(h->pcap));
}

PyDoc_STRVAR(getnonblock_doc, "returns the current `non-blocking' state");
static PyObject *reader_getnonblock(PyObject *self, PyObject *)
{
    Entry entry(self, Access::query);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    // libpcap's own mode is the module's business once it does the waiting.
    if (h->kind == HandleKind::waited)
        return PyLong_FromLong(h->nonblock);
    char errbuf[PCAP_ERRBUF_SIZE];
    errbuf[0] = '\0';
    int status = pcap_getnonblock(h->pcap, errbuf);
    if (status == PCAP_ERROR)
        return raise_errbuf(errbuf);
    // A handle that is not activated answers with a status, not a mode.
    if (status < 0)
        return raise_status(status);
    return Py_BuildValue("i", status);
}

PyDoc_STRVAR(setnonblock_doc, "puts into `non-blocking' mode, or take it out, depending on the argument");
static PyObject *reader_setnonblock(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    int mode;
    if (!PyArg_ParseTuple(args, "i", &mode))
        return nullptr;
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    if (h->kind == HandleKind::waited) {
        // The reads honour the mode; a packet socket takes it for sending, as
        // libpcap would set it. Other devices are read without waiting.
        if (h->packet_socket && set_fd_nonblock(pcap_get_selectable_fd(h->pcap), mode != 0) != 0) {
            PyErr_SetFromErrno(PcapError);
            return nullptr;
        }
        h->nonblock = mode != 0;
        Py_RETURN_NONE;
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    errbuf[0] = '\0';
    int status = pcap_setnonblock(h->pcap, mode, errbuf);
    if (status == PCAP_ERROR)
        return raise_errbuf(errbuf);
    if (status < 0)
        return raise_status(status);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(setdirection_doc, "set the direction for which packets will be captured");
static PyObject *reader_setdirection(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    int direction;
    if (!PyArg_ParseTuple(args, "i", &direction))
        return nullptr;
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    int status = pcap_setdirection(h->pcap, static_cast<pcap_direction_t>(direction));
    if (status == PCAP_ERROR)
        return raise_errbuf("Failed setting direction");
    // libpcap answers -3 before activation, having set nothing: the capture
    // would record both directions.
    if (status < 0)
        return raise_status(status);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(sendpacket_doc, "sends a packet through the interface");
static PyObject *reader_sendpacket(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    const char *frame;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "y#", &frame, &length))
        return nullptr;
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    // libpcap counts the bytes in an int; a longer frame would be sent cut to
    // whatever its wrapped length happens to be.
    if (length > INT_MAX) {
        PyErr_Format(PcapError, "frame of %zd bytes is too long to send (at most %d)", length, INT_MAX);
        return nullptr;
    }
    if (pcap_sendpacket(h->pcap, reinterpret_cast<const u_char *>(frame), static_cast<int>(length)) != 0)
        return raise_pcap_error(h->pcap);
    // libpcap 1.10.3 reports success for a handle that is not activated,
    // although it sent nothing.
    if (pcap_datalink(h->pcap) == PCAP_ERROR_NOT_ACTIVATED)
        return raise_status(PCAP_ERROR_NOT_ACTIVATED);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(stats_doc, "returns capture statistics");
static PyObject *reader_stats(PyObject *self, PyObject *)
{
    Entry queried(self, Access::query);
    if (!queried)
        return nullptr;
    // On a live handle the counters are the kernel's and a read never
    // touches them; a capture file has none, and saying so writes the error
    // text that a running read may be about to report.
    Entry entry(self, pcap_file(queried->pcap) != nullptr ? Access::change : Access::query);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    pcap_stat counters;
    int status = pcap_stats(h->pcap, &counters);
    if (status != 0)
        return raise_pcap_error(h->pcap, status);
    return Py_BuildValue("III", counters.ps_recv, counters.ps_drop, counters.ps_ifdrop);
}

PyDoc_STRVAR(get_tstamp_precision_doc, "returns the time stamp precision");
static PyObject *reader_get_tstamp_precision(PyObject *self, PyObject *)
{
    Entry entry(self, Access::query);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    return PyLong_FromLong(pcap_get_tstamp_precision(h->pcap));
}

PyDoc_STRVAR(list_tstamp_types_doc, "returns the time stamp types the device supports");
static PyObject *reader_list_tstamp_types(PyObject *self, PyObject *)
{
    // A failure writes the handle's error text, which a running read may be
    // about to report.
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    return list_tstamp_types(h->pcap);
}

PyDoc_STRVAR(getfd_doc, "get selectable pcap fd");
static PyObject *reader_getfd(PyObject *self, PyObject *)
{
    Entry entry(self, Access::query);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    // libpcap gives the descriptor of its own stream; the module's stream
    // has none of its own (fopencookie), so the file's is given instead, and
    // -1 over a file object, whose own descriptor would be misleading: data
    // waits in its buffers above it. libpcap gives 0, standard input, for a
    // handle attached to nothing.
    if (h->stream != nullptr)
        return PyLong_FromLong(h->stream->raw.fd);
    if (h->kind == HandleKind::dead)
        return PyLong_FromLong(-1);
    return Py_BuildValue("i", pcap_get_selectable_fd(h->pcap));
}

PyDoc_STRVAR(list_datalinks_doc, "returns the link layer types the device offers");
static PyObject *reader_list_datalinks(PyObject *self, PyObject *)
{
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    return list_datalinks(h->pcap);
}

PyDoc_STRVAR(set_datalink_doc, "sets the link layer type");
static PyObject *reader_set_datalink(PyObject *self, PyObject *args)
{
    if (enter(self) == nullptr)
        return nullptr;
    int dlt;
    if (!PyArg_ParseTuple(args, "i:set_datalink", &dlt))
        return nullptr;
    Entry h(self, Access::change);
    return !h ? nullptr : set_datalink(h->pcap, dlt);
}

// ---------------------------------------------------------------------------
// Settings before activation. libpcap's status, whatever it is, is the result:
// judging it is the caller's business.

static PyObject *reader_setting(PyObject *self, PyObject *args, int (*set)(pcap_t *, int),
                               const char *format = "i")
{
    if (enter(self) == nullptr)
        return nullptr;
    int value;
    if (!PyArg_ParseTuple(args, format, &value))
        return nullptr;
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    if (set != pcap_set_timeout)
        return Py_BuildValue("i", set(h->pcap, value));
    // libpcap does not tell the timeout back; the module's waits need it,
    // and keep "no timeout" themselves.
    int status = pcap_set_timeout(h->pcap, libpcap_timeout(value));
    if (status == 0)
        note_timeout(h, value);
    return Py_BuildValue("i", status);
}

PyDoc_STRVAR(set_snaplen_doc, "set the snapshot length for a not-yet-activated capture handle");
static PyObject *reader_set_snaplen(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_snaplen);
}

PyDoc_STRVAR(set_promisc_doc, "set promiscuous mode for a not-yet-activated capture handle");
static PyObject *reader_set_promisc(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_promisc);
}

PyDoc_STRVAR(set_timeout_doc, "set the read timeout for a not-yet-activated capture handle");
static PyObject *reader_set_timeout(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_timeout);
}

PyDoc_STRVAR(set_buffer_size_doc, "set the buffer size for a not-yet-activated capture handle");
static PyObject *reader_set_buffer_size(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_buffer_size);
}

PyDoc_STRVAR(set_rfmon_doc, "set monitor mode for a not-yet-activated capture handle");
static PyObject *reader_set_rfmon(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_rfmon);
}

PyDoc_STRVAR(set_tstamp_precision_doc, "set the time stamp precision for a not-yet-activated capture handle");
static PyObject *reader_set_tstamp_precision(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_tstamp_precision, "i:set_tstamp_precision");
}

PyDoc_STRVAR(set_tstamp_type_doc, "set the time stamp type for a not-yet-activated capture handle");
static PyObject *reader_set_tstamp_type(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_tstamp_type, "i:set_tstamp_type");
}

PyDoc_STRVAR(set_immediate_mode_doc, "set immediate mode for a not-yet-activated capture handle");
static PyObject *reader_set_immediate_mode(PyObject *self, PyObject *args)
{
    return reader_setting(self, args, pcap_set_immediate_mode, "i:set_immediate_mode");
}

PyDoc_STRVAR(activate_doc, "activate a capture handle created using create()");
static PyObject *reader_activate(PyObject *self, PyObject *)
{
    Entry entry(self, Access::change);
    if (!entry)
        return nullptr;
    Handle *h = entry.get();
    // libpcap 1.10.3 crashes when pcap_activate runs again on a handle whose
    // activation failed: the failure is answered from memory instead.
    if (h->failed_activation != 0)
        return Py_BuildValue("i", h->failed_activation);
    int status = pcap_activate(h->pcap);
    if (status != PCAP_ERROR_ACTIVATED && h->unactivated_fd >= 0)
        h->unactivated_fd = -1;  // libpcap closes it from now on
    if (status < 0 && status != PCAP_ERROR_ACTIVATED) {
        h->failed_activation = status;
    } else if (status >= 0 && h->kind == HandleKind::unactivated && !take_over_waiting(h)) {
        // libpcap cannot take an activation back: the handle is released, as
        // a failed open_live() releases it, rather than left to wait without
        // its timeout, Ctrl-C and close().
        raise_no_wake_descriptor();
        reader_release(reinterpret_cast<ReaderObject *>(self));
        return nullptr;
    }
    note_timestamp_form(h);
    // A warning that the filters make an error of comes out of the call
    // instead of the status; the handle stays activated, as libpcap leaves it.
    if (status > 0 && warn_status(h->pcap, status) < 0)
        return nullptr;
    return Py_BuildValue("i", status);
}

static PyMethodDef reader_methods[] = {
    {"loop", reader_loop, METH_VARARGS, loop_doc},
    {"dispatch", reader_dispatch, METH_VARARGS, dispatch_doc},
    {"next", reader_next, METH_NOARGS, next_doc},
    {"breakloop", reader_breakloop, METH_NOARGS, breakloop_doc},
    {"setfilter", reader_setfilter, METH_VARARGS, setfilter_doc},
    {"getnet", reader_getnet, METH_VARARGS, getnet_doc},
    {"getmask", reader_getmask, METH_VARARGS, getmask_doc},
    {"datalink", reader_datalink, METH_VARARGS, datalink_doc},
    {"getnonblock", reader_getnonblock, METH_VARARGS, getnonblock_doc},
    {"setnonblock", reader_setnonblock, METH_VARARGS, setnonblock_doc},
    {"setdirection", reader_setdirection, METH_VARARGS, setdirection_doc},
    {"dump_open", reader_dump_open, METH_VARARGS, dump_open_doc},
    {"dump_open_append", reader_dump_open_append, METH_VARARGS, dump_open_append_doc},
    {"dump_fopen", reader_dump_fopen, METH_VARARGS, dump_fopen_doc},
    {"sendpacket", reader_sendpacket, METH_VARARGS, sendpacket_doc},
    {"stats", reader_stats, METH_NOARGS, stats_doc},
    {"close", reader_close, METH_NOARGS, close_doc},
    {"set_snaplen", reader_set_snaplen, METH_VARARGS, set_snaplen_doc},
    {"set_promisc", reader_set_promisc, METH_VARARGS, set_promisc_doc},
    {"set_timeout", reader_set_timeout, METH_VARARGS, set_timeout_doc},
    {"set_buffer_size", reader_set_buffer_size, METH_VARARGS, set_buffer_size_doc},
    {"activate", reader_activate, METH_NOARGS, activate_doc},
    {"__enter__", reader_enter, METH_NOARGS, nullptr},
    {"__exit__", reader_close, METH_VARARGS, nullptr},
    {"getfd", reader_getfd, METH_VARARGS, getfd_doc},
    {"set_rfmon", reader_set_rfmon, METH_VARARGS, set_rfmon_doc},
    {"set_tstamp_precision", reader_set_tstamp_precision, METH_VARARGS, set_tstamp_precision_doc},
    {"get_tstamp_precision", reader_get_tstamp_precision, METH_NOARGS, get_tstamp_precision_doc},
    {"set_tstamp_type", reader_set_tstamp_type, METH_VARARGS, set_tstamp_type_doc},
    {"list_tstamp_types", reader_list_tstamp_types, METH_NOARGS, list_tstamp_types_doc},
    {"set_immediate_mode", reader_set_immediate_mode, METH_VARARGS, set_immediate_mode_doc},
    {"list_datalinks", reader_list_datalinks, METH_NOARGS, list_datalinks_doc},
    {"set_datalink", reader_set_datalink, METH_VARARGS, set_datalink_doc},
    {"next_batch", reader_next_batch, METH_VARARGS, next_batch_doc},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS, arrow_c_stream_doc},
    {nullptr, nullptr, 0, nullptr},
};

static PyAsyncMethods reader_async = {
    .am_await = nullptr,
    .am_aiter = reader_aiter,
    .am_anext = reader_anext,
    .am_send = nullptr,
};

PyTypeObject Pcaptype = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Reader",
    .tp_basicsize = sizeof(ReaderObject),
    .tp_itemsize = 0,
    .tp_dealloc = reader_dealloc,
    .tp_getattr = wirelet_getattr,
    .tp_as_async = &reader_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = reader_traverse,
    .tp_clear = reader_clear,
    .tp_iter = reader_iter,
    .tp_iternext = reader_iternext,
    .tp_methods = reader_methods,
};
