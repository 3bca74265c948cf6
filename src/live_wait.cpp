// The module's own wait on live captures.
#include "live_wait.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int set_fd_nonblock(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags ? 0 : fcntl(fd, F_SETFL, wanted);
}

void note_timeout(Handle *h, int to_ms)
{
    // libpcap 1.10 keeps a negative timeout as a non-blocking handle, and
    // setnonblock(0) turns it into its complement: -100 times out after
    // 99 ms, -1 never (0).
    h->timeout_ms = to_ms < 0 ? ~to_ms : to_ms;
    h->no_timeout = libpcap_timeout(to_ms) != to_ms;
}

// The handle is left to libpcap; one given -1 for no timeout is put back
// into blocking mode, where -1 means no timeout to libpcap too.
static void set_kind(Handle *h, HandleKind kind)
{
    ObjectLock lock(h->mutex);
    h->kind = kind;
}

static bool leave_to_libpcap(Handle *h)
{
    set_kind(h, HandleKind::plain);
    char errbuf[PCAP_ERRBUF_SIZE];
    if (h->no_timeout)
        pcap_setnonblock(h->pcap, 0, errbuf);
    return true;
}

bool take_over_waiting(Handle *h)
{
#ifdef __linux__
    pcap_t *handle = h->pcap;
    int fd = pcap_get_selectable_fd(handle);
    if (fd < 0)
        return leave_to_libpcap(h);
    int domain = 0;
    socklen_t size = sizeof domain;
    bool packet_socket = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_PACKET;
    char errbuf[PCAP_ERRBUF_SIZE];
    int nonblock = pcap_getnonblock(handle, errbuf);
    if (nonblock < 0)
        return leave_to_libpcap(h);
    // The caller's mode: a handle given -1 for no timeout starts non-blocking
    // only for libpcap's sake.
    if (h->no_timeout)
        nonblock = 0;
    if (!h->wake.open())
        return false;
    // libpcap puts a packet socket into non-blocking mode too, but it uses
    // the socket itself only to send: sending keeps the caller's mode. Other
    // devices (netlink's nflog and nfqueue, for one) are read with recv() on
    // the descriptor, which stays non-blocking.
    if (pcap_setnonblock(handle, 1, errbuf) != 0 || (packet_socket && set_fd_nonblock(fd, nonblock != 0) != 0)) {
        pcap_setnonblock(handle, nonblock, errbuf);
        h->wake.close();
        return leave_to_libpcap(h);
    }
    h->nonblock = nonblock != 0;
    h->packet_socket = packet_socket;
    set_kind(h, HandleKind::waited);
    return true;
#else
    return leave_to_libpcap(h);
#endif
}

Waited LiveWait::wait()
{
    // The handlers of signals that came while libpcap ran, which its
    // retries swallowed.
    if (!serve_signals())
        return Waited::raised;
    pcap_t *handle = h_->pcap;
    int fd = pcap_get_selectable_fd(handle);
    for (;;) {
        // A handler just run, or another thread, may have asked for the end.
        if (h_->closed || h_->break_requested)
            return Waited::woken;
        int timeout = -1;
        if (timeout_ms_ > 0) {
            // The clock starts at the first wait, so a read that finds
            // packets never looks at it.
            if (deadline_ns_ == 0)
                deadline_ns_ = monotonic_ns() + timeout_ms_ * 1000000LL;
            timeout = ms_until(deadline_ns_);
            if (timeout == 0)
                return Waited::timed_out;
        }
        // libpcap asks for a bound while it watches a device that went down.
        bool bounded = false;
        if (const timeval *required = pcap_get_required_select_timeout(handle)) {
            long long ms = required->tv_sec * 1000LL + (required->tv_usec + 999) / 1000;
            if (timeout < 0 || ms < timeout) {
                timeout = static_cast<int>(ms < INT_MAX ? ms : INT_MAX);
                bounded = true;
            }
        }
        switch (poll_once(fd, POLLIN, h_->wake.fd(), timeout)) {
        case Polled::ready:
            // Any failure of poll() is libpcap's to report, from its own.
            return Waited::ready;
        case Polled::woken:
            // A wake left by a breakloop() whose read ended before it came:
            // drop it and wait on.
            if (!h_->closed && !h_->break_requested)
                h_->wake.drain();
            continue;
        case Polled::timed_out:
            if (bounded)
                return Waited::ready;
            continue;
        case Polled::served:
            continue;
        case Polled::raised:
            return Waited::raised;
        }
    }
}
