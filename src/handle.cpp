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
    if (h->reads + h->changes > 0 && !pthread_equal(h->owner, pthread_self())) {
        h->users -= h->reads + h->changes;
        h->reads = h->changes = 0;
    }
    if (h->compiling || h->compile != nullptr) {
        --h->users;
        h->compiling = false;
        h->compile = nullptr;
    }
    // An async iteration waits in an event loop that cannot run here; the
    // step that waits does not give its claim back (async_reads.cpp).
    if (h->awaiting) {
        --h->users;
        h->awaiting = false;
    }
}

void handle_close(Handle *h)
{
    assert_lock_held();
    // Two threads may each find the handle let go and unused (two close()
    // calls, or a close() and the end of the last read): the one that takes
    // pcap closes it, and the record is freed by whoever is done with it
    // last, this close or the Reader's deallocation.
    pcap_t *pcap;
    {
        ObjectLock lock(h->mutex);
        pcap = h->pcap;
        h->pcap = nullptr;
        if (pcap != nullptr)
            h->closing = true;
    }
    if (pcap != nullptr) {
        h->stream = nullptr;
        h->wake.close();
        if (h->unactivated_fd >= 0)
            close(h->unactivated_fd);
        h->unactivated_fd = -1;
        // The stream under a capture file goes with the handle, and with it
        // the file object.
        pcap_close(pcap);
        Py_CLEAR(h->pair);
        Py_CLEAR(h->next_step);
        Py_CLEAR(h->held_batch);
    }
    bool free_now;
    {
        ObjectLock lock(h->mutex);
        if (pcap != nullptr)
            h->closing = false;
        free_now = h->orphan && h->users == 0 && !h->closing;
    }
    if (free_now)
        delete h;
}


void handle_begin_use(Handle *h)
{
    ObjectLock lock(h->mutex);
    ++h->users;
}

void handle_let_go(Handle *h)
{
    bool close_now;
    {
        ObjectLock lock(h->mutex);
        if (h->epoch != fork_epoch)
            handle_after_fork(h);
        // A second close() finds nothing to do, unless the users it waited
        // for were threads that a fork left behind.
        bool first = !h->closed.exchange(true);
        close_now = h->users == 0;
        // A read waits, or runs a callable: it ends as soon as it can. An
        // async iteration suspended in its event loop is woken there.
        if (first && (h->reads > 0 || h->awaiting)) {
            if (h->reads > 0)
                pcap_breakloop(h->pcap);
            if (h->kind == HandleKind::waited)
                h->wake.signal();
            else if (h->stream != nullptr)
                h->stream->raw.wake.signal();
        }
    }
    if (close_now)
        handle_close(h);
}

void handle_drop(Handle *h)
{
    handle_let_go(h);
    bool free_now;
    {
        ObjectLock lock(h->mutex);
        // A last user, or a close still running in another thread, frees
        // the record when it is done.
        free_now = h->users == 0 && !h->closing;
        h->orphan = !free_now;
    }
    if (free_now)
        delete h;
}

void handle_break(Handle *h)
{
    ObjectLock lock(h->mutex);
    h->break_requested.store(true);
    if (h->kind == HandleKind::waited)
        h->wake.signal();
    else if (h->stream != nullptr && (h->reads > 0 || h->awaiting))
        h->stream->raw.wake.signal();
    // libpcap's own wait, in another thread: its request ends it. The reads
    // of files and the callbacks pass the module's request on between
    // packets.
    else if (h->kind == HandleKind::plain && h->reads > 0 && pcap_file(h->pcap) == nullptr)
        pcap_breakloop(h->pcap);
}

bool spend_break_request(Handle *h)
{
    h->break_requested.store(false, std::memory_order_relaxed);
    if (h->kind == HandleKind::waited)
        h->wake.drain();
    else if (h->stream != nullptr)
        h->stream->raw.wake.drain();
    return true;
}

bool claim_in_use(Handle *h, Access access)
{
    if (h->compile != nullptr && compile_ended(h->compile)) {
        // Its end is taken up outside the mutex, which the reaper takes.
        h->mutex.unlock();
        reap_compiles();
        h->mutex.lock();
        if (h->closed.load(std::memory_order_relaxed)) {
            PyErr_SetString(PyExc_ValueError, "pcap is closed");
            return false;
        }
    }
    if (h->compiling || h->compile != nullptr) {
        PyErr_SetString(PcapError, "a filter is being compiled for this Reader");
        return false;
    }
    if (h->awaiting) {
        PyErr_SetString(PcapError, "a read is in progress on this Reader: an async iteration waits for its packets");
        return false;
    }
    if (h->reads + h->changes == 0)
        return true;
    bool here = pthread_equal(h->owner, pthread_self());
    if (!here && h->reads > 0) {
        PyErr_SetString(PcapError, "a read is in progress on this Reader in another thread");
        return false;
    }
    if (!here) {
        PyErr_SetString(PcapError, "an operation is in progress on this Reader in another thread");
        return false;
    }
    if (access == Access::read && h->reads > 0 && pcap_file(h->pcap) == nullptr) {
        PyErr_SetString(PcapError,
                        "a read is in progress on this Reader: a live capture cannot be read from its own callable");
        return false;
    }
    // A signal handler or a file object's method run from inside the stream,
    // in the middle of a fread().
    if (access == Access::read && h->stream != nullptr && raw_busy_here(h->stream->raw)) {
        PyErr_SetString(PcapError,
                        "a read is in progress on this Reader: it cannot be read from a signal handler or its file");
        return false;
    }
    return true;
}
