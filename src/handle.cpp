// The record that owns a Reader's capture handle, and the rule of one
// operation at a time on it.
#include "handle.h"

#include <unistd.h>

#include "compiler.h"
#include "read_stream.h"

unsigned fork_epoch = 0;

// In a child process only the thread that forked exists: no other read or
// compile runs there, and a close() in the child must release the handle
// at once. Only memory of this process is touched.
static void count_fork()
{
    ++fork_epoch;
}

Handle::Handle(pcap_t *handle, HandleKind how) : pcap(handle), kind(how), epoch(fork_epoch)
{
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    (void)fork_handler;
}

void handle_after_fork(Handle *h)
{
    h->epoch = fork_epoch;
    if (h->reads > 0 && !pthread_equal(h->reading, pthread_self())) {
        h->users -= h->reads;
        h->reads = 0;
    }
    if (h->compiling || h->compile != nullptr) {
        --h->users;
        h->compiling = false;
        h->compile = nullptr;
    }
}

void handle_close(Handle *h)
{
    assert_lock_held();
    pcap_t *pcap = h->pcap;
    if (pcap == nullptr)
        return;
    h->pcap = nullptr;
    h->stream = nullptr;
    h->wake.close();
    if (h->unactivated_fd >= 0)
        close(h->unactivated_fd);
    h->unactivated_fd = -1;
    // The stream under a capture file goes with the handle, and with it the
    // file object.
    pcap_close(pcap);
    Py_CLEAR(h->pair);
    Py_CLEAR(h->held_batch);
}

void handle_let_go(Handle *h)
{
    if (h->epoch != fork_epoch)
        handle_after_fork(h);
    if (h->closed) {
        // Its reads may have been those of threads that a fork left behind.
        if (h->users == 0)
            handle_close(h);
        return;
    }
    h->closed = true;
    if (h->users == 0) {
        handle_close(h);
        return;
    }
    // A read waits, or runs a callable: it ends as soon as it can.
    if (h->reads > 0) {
        pcap_breakloop(h->pcap);
        handle_wake(h);
    }
}

void handle_drop(Handle *h)
{
    handle_let_go(h);
    if (h->users == 0) {
        handle_close(h);
        delete h;
    } else {
        h->orphan = true;
    }
}

void handle_wake(const Handle *h)
{
    if (h->kind == HandleKind::waited)
        h->wake.signal();
    else if (h->stream != nullptr)
        h->stream->raw.wake.signal();
}

bool spend_break_request(Handle *h)
{
    h->break_requested = false;
    if (h->kind == HandleKind::waited)
        h->wake.drain();
    else if (h->stream != nullptr)
        h->stream->raw.wake.drain();
    return true;
}

Handle *claim_in_use(Handle *h, Access access)
{
    if (h->compile != nullptr && compile_ended(h->compile))
        reap_compiles();
    if (h->compiling || h->compile != nullptr) {
        PyErr_SetString(PcapError, "a filter is being compiled for this Reader");
        return nullptr;
    }
    if (h->reads == 0)
        return h;
    if (!pthread_equal(h->reading, pthread_self())) {
        PyErr_SetString(PcapError, "a read is in progress on this Reader in another thread");
        return nullptr;
    }
    if (access == Access::read && pcap_file(h->pcap) == nullptr) {
        PyErr_SetString(PcapError,
                        "a read is in progress on this Reader: a live capture cannot be read from its own callable");
        return nullptr;
    }
    // A signal handler or a file object's method run from inside the stream,
    // in the middle of a fread().
    if (access == Access::read && h->stream != nullptr && raw_busy_here(h->stream->raw)) {
        PyErr_SetString(PcapError,
                        "a read is in progress on this Reader: it cannot be read from a signal handler or its file");
        return nullptr;
    }
    return h;
}
