// The module's own wait on live captures.
//
// libpcap 1.10 on Linux (TPACKET_V3) waits in poll() with no time limit and
// leaves the read timeout to the kernel, which hands a ring block over only
// once a packet has arrived: on a quiet device a read never returns. It also
// retries its poll() after EINTR, so the interpreter never gets to run a
// signal handler; netlink devices (nflog, nfqueue) block in recv() the same
// way. For every live handle with a selectable descriptor the module
// therefore keeps libpcap's handle non-blocking and waits itself: poll() on
// the descriptor and on a wake descriptor that close() and breakloop()
// signal, for the time left, running the signal handlers when a signal
// comes. The caller's own non-blocking choice lives in the handle's record.
// Handles without a descriptor are left to libpcap.
//
// No timeout (0) is the module's to keep, too: libpcap 1.10 turns it into a
// kernel block timeout of UINT_MAX ms, so that a packet waits in its ring
// block until the block fills, over a thousand packets later. Such a handle
// is given libpcap's -1 instead (libpcap's "no timeout" of a handle that
// starts non-blocking), for which the kernel picks a block timeout of its
// own and hands each block over soon, and the module's wait keeps the
// caller's "until a packet comes".
//
// Since libpcap never waits on such a handle, a read keeps the interpreter
// lock while libpcap runs and gives it up only in LiveWait::wait(), around
// the poll().
//
// Contract: everything here is called with the interpreter lock held.
#ifndef WIRELET_LIVE_WAIT_H
#define WIRELET_LIVE_WAIT_H

#include <Python.h>

#include <cerrno>

#include "handle.h"

// Sets or clears O_NONBLOCK on fd: 0, or -1 with errno set.
int set_fd_nonblock(int fd, bool on);

// The read timeout to give libpcap for the caller's to_ms, on a handle the
// module may wait for.
inline int libpcap_timeout(int to_ms)
{
#ifdef __linux__
    return to_ms == 0 ? -1 : to_ms;
#else
    return to_ms;
#endif
}

// Notes the caller's to_ms in the record, for the module's waits.
void note_timeout(Handle *h, int to_ms);

// Called once the handle is activated: makes the record's kind waited, or
// plain where the module cannot wait for it. Returns false, with errno set,
// when the wake descriptor cannot be made (EMFILE): the handle would then
// wait without a timeout, Ctrl-C or close(), so the caller refuses it.
bool take_over_waiting(Handle *h);

// Whether a read that failed on a handle the module waits for only found
// nothing to read: libpcap reads the descriptor of devices other than packet
// sockets with recv(), which fails with EAGAIN in non-blocking mode.
inline bool nothing_to_read(const Handle *h, int status)
{
    return status == PCAP_ERROR && !h->packet_socket && (errno == EAGAIN || errno == EWOULDBLOCK);
}

enum class Waited {
    ready,     // libpcap may have something: ask it again
    timed_out, // the read timeout passed
    woken,     // close() or breakloop() was called
    raised,    // a signal handler raised; its exception is pending
};

// The waiting of one read on a live capture.
class LiveWait {
public:
    // across_timeouts: loop() goes on until its packets have come.
    LiveWait(const Handle *h, bool across_timeouts)
        : h_(h), timeout_ms_(across_timeouts ? 0 : h->timeout_ms), across_(across_timeouts)
    {
    }

    // Whether the read waits in the module when libpcap has nothing ready.
    // The caller's mode is looked at each time: the callable may change it.
    bool waits() const { return across_ || !h_->nonblock; }

    // Waits until the handle may have packets, the timeout passes, close()
    // or breakloop() wakes it or a signal handler raises. Gives up the
    // interpreter lock only around poll().
    Waited wait();

private:
    const Handle *h_;
    int timeout_ms_;
    bool across_;
    long long deadline_ns_ = 0;
};

#endif
