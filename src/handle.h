// The Reader's layout, and the record that owns its capture handle.
//
// A libpcap handle carries one operation at a time, and reads can give up
// the interpreter lock, so Python code (another thread, a signal handler,
// the callable of a loop) can reach a Reader while a read or a compile runs
// on it. The record says what runs, and owns the handle: it counts its
// users (the reads in progress and a compile still running), and
// handle_close() alone closes it, with the interpreter lock held, once the
// Reader has let go of it and the last user is done. A compile given up on
// ends on a thread of its own, without the lock: it only says so, and the
// close comes at the next locked call on the record, or from the pending
// call that the compile asks the interpreter for.
//
// The record hangs off the Reader, one pointer after its three documented
// fields. It lives as long as the Reader, or longer when a compile given up
// on still uses the handle after the Reader is gone; that compile's end
// then frees it.
//
// Contract: everything here is called with the interpreter lock held.
#ifndef WIRELET_HANDLE_H
#define WIRELET_HANDLE_H

#include <Python.h>
#include <pcap/pcap.h>
#include <pthread.h>

#include <cstdint>

#include "errors.h"
#include "pyglue.h"
#include "ref.h"
#include "wait.h"

struct CaptureStream;
struct CompileJob;
struct Handle;

struct ReaderObject {
    PyObject_HEAD
    pcap_t *pcap;       // the handle; null once the Reader is closed
    unsigned int net;   // device network number, network byte order, or 0
    unsigned int mask;  // device netmask, network byte order, or 0
    Handle *handle;     // the record that owns pcap, owned (see above)
};

// The Reader type (reader.cpp).
WIRELET_EXPORT extern PyTypeObject Pcaptype;

// What kind of handle a record holds, which says how it is read. Set when
// the handle opens, and on activation for one from create().
enum class HandleKind : unsigned char {
    unactivated,  // from create(), not activated yet
    stream,       // a capture file through the module's stream (read_stream.h)
    waited,       // a live capture the module waits for itself (live_wait.h)
    plain,        // libpcap reads and waits by itself: a capture file through
                  // its own stream, a device without a descriptor to wait
                  // on, or a handle that native code made
    dead,         // from open_dead(): attached to nothing
};

struct Handle {
    pcap_t *pcap;                   // owned; closed by handle_close() alone
    HandleKind kind;
    unsigned char ts_form = 0;      // how its headers' timestamps read (TS_ in pkthdr.h);
                                    // set on opening and on activation, which fix it
    bool closed = false;            // the Reader let go of the handle
    bool orphan = false;            // the Reader is gone: the last user frees the record
    bool break_requested = false;   // breakloop(): the running or next read ends
    int users = 0;                  // reads in progress, and a compile still running
    int reads = 0;                  // of those, reads: more than one only when a
                                    // capture file is read from its own callable
    pthread_t reading{};            // the thread of the reads, when reads > 0
    bool compiling = false;         // a setfilter() waits for its compile
    CompileJob *compile = nullptr;  // a compile given up on that still uses the handle
    unsigned epoch;                 // fork_epoch when the record was last looked at
    int failed_activation = 0;      // what a failed pcap_activate returned, or 0
    int unactivated_fd = -1;        // a descriptor that libpcap closes only once the
                                    // handle is activated (see open.cpp)
    // A live capture the module waits for (live_wait.h):
    Wake wake;                      // ends its waits: close() and breakloop()
    int timeout_ms = 0;             // the read timeout asked for; 0 or less: none
    bool no_timeout = false;        // 0 was asked for, and libpcap given -1 (live_wait.h)
    bool nonblock = false;          // the caller's non-blocking mode
    bool packet_socket = false;     // libpcap reads a non-blocking packet socket as
                                    // empty; anything else fails with EAGAIN
    // A capture file through the module's stream, which pcap owns:
    CaptureStream *stream = nullptr;
    // The pair iteration returned last, owned: refilled for the next step
    // when nobody else holds it any more.
    PyObject *pair = nullptr;
    // The packets of a batch read that an error cut short, owned: the next
    // batch read hands them over first.
    PyObject *held_batch = nullptr;
    // The mean size of the last batch's packets: the next batch's first guess.
    int64_t batch_packet_bytes = 0;

    Handle(pcap_t *handle, HandleKind how);
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// Counts the forks this process has come from: a record last looked at
// before the latest one forgets the reads and the compile of the threads
// that do not exist in this process.
extern unsigned fork_epoch;
void handle_after_fork(Handle *h);

// The Reader let go of the handle (close(), __exit__, deallocation, the
// collector): the running reads are told to stop, and the handle is closed
// now, or when its last user is done.
void handle_let_go(Handle *h);

// The Reader is being freed: lets go of the handle, and frees the record,
// now or once its last user is done.
void handle_drop(Handle *h);

// The one function that closes a handle: the handle, and with it its
// stream, descriptor and file object, the wake descriptor, the pair and
// the held batch.
void handle_close(Handle *h);

// A user is done with the handle.
inline void handle_end_use(Handle *h)
{
    if (--h->users == 0 && (h->closed || h->orphan)) {
        if (!h->orphan)
            handle_close(h);
        else
            handle_drop(h);
    }
}

// Ends the wait of a read running on the handle, or the next one.
void handle_wake(const Handle *h);

// Drops a pending breakloop() request and any wake it left; returns true.
bool spend_break_request(Handle *h);

// Takes a pending breakloop() request: true, and the request is gone, when
// there was one. Every read asks, so the test is inline.
inline bool take_break_request(Handle *h)
{
    return h->break_requested && spend_break_request(h);
}

enum class Access {
    query,  // reads what no read changes: no claim
    read,   // next, loop, dispatch, iteration
    change, // anything else that hands the handle to libpcap
};

// The rules of enter() beside a read or a compile in progress: h, or null
// with PcapError set.
Handle *claim_in_use(Handle *h, Access access);

// The one entry check of a Reader's methods: the receiver is a Reader, it
// is open, and the operation may run beside what runs on it now (a read or
// a compile: one operation at a time, as libpcap's handles carry). Returns
// the record, or null with the exception set: PcapError "Not a pcap object",
// ValueError "pcap is closed", or PcapError for the one-operation rule. A
// method that parses arguments enters again after parsing, which can run
// Python code (an __index__ method, a buffer export) that closes the Reader
// or starts a read on it.
inline Handle *enter(PyObject *self, Access access)
{
    if (self == nullptr || Py_TYPE(self) != &Pcaptype) {
        PyErr_SetString(PcapError, "Not a pcap object");
        return nullptr;
    }
    ReaderObject *reader = reinterpret_cast<ReaderObject *>(self);
    if (reader->pcap == nullptr) {
        PyErr_SetString(PyExc_ValueError, "pcap is closed");
        return nullptr;
    }
    Handle *h = reader->handle;
    if (h->epoch != fork_epoch)
        handle_after_fork(h);
    if (access == Access::query || h->users == 0)
        return h;
    return claim_in_use(h, access);
}

// A read for the duration of one call. The record's user while it runs.
class ReadScope {
public:
    explicit ReadScope(Handle *h) : h_(h)
    {
        if (h_->reads++ == 0)
            h_->reading = pthread_self();
        ++h_->users;
    }

    // A daemon thread ended at exit (by pthread_exit) unwinds through here
    // without the interpreter lock: the process is going, and the record
    // is left as it is.
    ~ReadScope()
    {
        if (!holds_lock())
            return;
        --h_->reads;
        handle_end_use(h_);
    }

    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;

private:
    Handle *h_;
};

#endif
