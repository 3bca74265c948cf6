// The Reader's layout, and the record that owns its capture handle.
//
// A libpcap handle carries one operation at a time, and reads can give up
// the interpreter lock, so Python code (another thread, a signal handler,
// the callable of a loop) can reach a Reader while a read or a compile runs
// on it. The record says what runs, and owns the handle: it counts its
// users (the operations in progress and a compile still running), and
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
// In the free-threaded build the record's own mutex guards what the
// interpreter lock guards in the default build: the counts, the thread that
// runs operations, the compile, and the choice to close. The flags that a
// running read looks at (closed, break_requested) are atomic, so that it
// never takes the mutex for them.
//
// Contract: everything here is called with the interpreter lock held (in
// the free-threaded build: attached to the interpreter).
#ifndef WIRELET_HANDLE_H
#define WIRELET_HANDLE_H

#include <Python.h>
#include <pcap/pcap.h>
#include <pthread.h>

#include <atomic>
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

// Whether the Reader has let go of its handle. close() in another thread
// clears pcap while other calls look at it: relaxed atomic accesses, which
// are plain loads and stores.
inline bool reader_closed(ReaderObject *reader)
{
    return std::atomic_ref<pcap_t *>(reader->pcap).load(std::memory_order_relaxed) == nullptr;
}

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
    std::atomic<bool> closed{false};          // the Reader let go of the handle
    std::atomic<bool> break_requested{false}; // breakloop(): the running or next read ends
    bool orphan = false;            // the Reader is gone: the last user frees the record
    bool closing = false;           // handle_close() runs: it frees an orphan when done
    int users = 0;                  // operations in progress, and a compile still running
    int reads = 0;                  // of those, reads: more than one only when a
                                    // capture file is read from its own callable
    int changes = 0;                // of those, other operations that use the handle
    pthread_t owner{};              // the thread of the reads and changes, when any
    bool compiling = false;         // a setfilter() waits for its compile
    CompileJob *compile = nullptr;  // a compile given up on that still uses the handle
    unsigned epoch;                 // fork_epoch when the record was last looked at
    int failed_activation = 0;      // what a failed pcap_activate returned, or 0
    int unactivated_fd = -1;        // a descriptor that libpcap closes only once the
                                    // handle is activated (see open.cpp)
    ObjectMutex mutex;              // the free-threaded build's own (see above)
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
    // An async iteration (async_reads.h):
    bool awaiting = false;          // a step of it is suspended in the event loop,
                                    // as a user of the handle
    unsigned short run = 0;         // packets it handed over since the loop last had a turn
    PyObject *next_step = nullptr;  // a finished step, owned: handed out again by the
                                    // next __anext__() once nobody else holds it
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
// before the latest one forgets the operations and the compile of the
// threads that do not exist in this process. Called with the mutex held.
extern unsigned fork_epoch;
void handle_after_fork(Handle *h);

// The Reader let go of the handle (close(), __exit__, deallocation, the
// collector): the running reads, and an async iteration suspended in its
// event loop, are told to stop, and the handle is closed now, or when its
// last user is done.
void handle_let_go(Handle *h);

// The Reader is being freed: lets go of the handle, and frees the record,
// now or once its last user is done.
void handle_drop(Handle *h);

// The one function that closes a handle: the handle, and with it its
// stream, descriptor and file object, the wake descriptor, the pair, the
// kept step of an async iteration and the held batch. Called by the one who
// found the handle let go and its users done, never with the record's mutex
// held: closing a file object runs Python code.
void handle_close(Handle *h);

// What the end of a use leaves to do: nothing, or the close (which also
// frees the record once the Reader is gone). Decided with the mutex held,
// done without it by handle_finish().
enum class Left { nothing, close };
inline Left end_use_locked(Handle *h)
{
    if (--h->users != 0 || !h->closed.load(std::memory_order_relaxed))
        return Left::nothing;
    return Left::close;
}
inline void handle_finish(Handle *h, Left)
{
    handle_close(h);
}

// Takes a use of the handle (a compile given up on keeps one).
void handle_begin_use(Handle *h);

// A user is done with the handle.
inline void handle_end_use(Handle *h)
{
    Left left;
    {
        ObjectLock lock(h->mutex);
        left = end_use_locked(h);
    }
    if (left != Left::nothing)
        handle_finish(h, left);
}

// breakloop(): asks the running read, or else the next one, to end, and
// ends its wait: a read's own, or the event loop's for an async iteration.
void handle_break(Handle *h);

// Drops a pending breakloop() request and any wake it left; returns true.
bool spend_break_request(Handle *h);

// Takes a pending breakloop() request: true, and the request is gone, when
// there was one. Every read asks, so the test is inline.
inline bool take_break_request(Handle *h)
{
    return h->break_requested.load(std::memory_order_relaxed) && spend_break_request(h);
}

enum class Access {
    query,  // reads what no read changes: no claim
    read,   // next, loop, dispatch, iteration
    change, // anything else that hands the handle to libpcap
};

// The first check of every Reader method: the receiver is a Reader, and it
// is open. Returns the record, or null with the exception set: PcapError
// "Not a pcap object" or ValueError "pcap is closed". It holds nothing: a
// method that goes on to use the handle holds an Entry, and one that
// parses arguments makes its Entry after parsing, which can run Python code
// (an __index__ method, a buffer export) that closes the Reader or starts a
// read on it.
inline Handle *enter(PyObject *self)
{
    if (self == nullptr || Py_TYPE(self) != &Pcaptype) {
        PyErr_SetString(PcapError, "Not a pcap object");
        return nullptr;
    }
    Handle *h = reinterpret_cast<ReaderObject *>(self)->handle;
    if (h->closed.load(std::memory_order_relaxed)) {
        PyErr_SetString(PyExc_ValueError, "pcap is closed");
        return nullptr;
    }
    return h;
}

// The record's claim for one method call: the entry check above, then the
// rule of one operation at a time, as libpcap's handles carry: a read, or
// an operation that changes the handle, may not run beside a read or a
// change in another thread, nor beside a compile. While it is held the
// handle stays open (close() waits for it). A query is never refused; it
// holds the handle only in the free-threaded build, where another thread's
// close() could otherwise run under it.
class Entry {
public:
    Entry(PyObject *self, Access access) : access_(access)
    {
        Handle *h = enter(self);
        if (h != nullptr && claim(h))
            h_ = h;
    }

    // A daemon thread ended at exit (by pthread_exit) unwinds through here
    // without the interpreter lock: the process is going, and the record
    // is left as it is.
    ~Entry()
    {
        if (h_ != nullptr && holds_lock())
            release();
    }

    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    explicit operator bool() const { return h_ != nullptr; }
    Handle *operator->() const { return h_; }
    Handle *get() const { return h_; }

private:
    bool claim(Handle *h);
    void release();
    Handle *h_ = nullptr;
    Access access_;
};

// The rules of an Entry beside operations in progress: true, or false with
// PcapError set. Called with the mutex held.
bool claim_in_use(Handle *h, Access access);

inline bool Entry::claim(Handle *h)
{
#ifndef Py_GIL_DISABLED
    // The interpreter lock keeps close() out of a query.
    if (access_ == Access::query)
        return true;
#endif
    ObjectLock lock(h->mutex);
    if (h->epoch != fork_epoch)
        handle_after_fork(h);
#ifdef Py_GIL_DISABLED
    // Closed by another thread since enter() looked.
    if (h->closed.load(std::memory_order_relaxed)) {
        PyErr_SetString(PyExc_ValueError, "pcap is closed");
        return false;
    }
#endif
    if (access_ != Access::query && h->users != 0 && !claim_in_use(h, access_))
        return false;
    ++h->users;
    if (access_ == Access::read) {
        if (h->reads++ == 0 && h->changes == 0)
            h->owner = pthread_self();
    } else if (access_ == Access::change) {
        if (h->changes++ == 0 && h->reads == 0)
            h->owner = pthread_self();
    }
    return true;
}

inline void Entry::release()
{
#ifndef Py_GIL_DISABLED
    if (access_ == Access::query)
        return;
#endif
    Left left;
    {
        ObjectLock lock(h_->mutex);
        if (access_ == Access::read)
            --h_->reads;
        else if (access_ == Access::change)
            --h_->changes;
        left = end_use_locked(h_);
    }
    if (left != Left::nothing)
        handle_finish(h_, left);
}

#endif
