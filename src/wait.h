// The one way the module waits: a descriptor, a wake descriptor that ends
// the wait from elsewhere, a monotonic deadline, and the signal handlers run
// when a signal comes, as CPython's own blocking calls run them.
//
// Contract: called with the interpreter lock held; poll_once() gives it up
// around poll() only.
#ifndef WIRELET_WAIT_H
#define WIRELET_WAIT_H

#include <Python.h>

// Nanoseconds of CLOCK_MONOTONIC.
long long monotonic_ns();

// An eventfd that ends waits on it: close() and breakloop() of a Reader,
// the end of a compile. A wake left unread ends the next wait at once, until
// drained.
class Wake {
public:
    Wake() noexcept = default;
    ~Wake() { close(); }
    Wake(const Wake &) = delete;
    Wake &operator=(const Wake &) = delete;

    // Makes the descriptor: false with errno set (EMFILE, for one).
    bool open();
    void close();
    void signal() const;
    // Drops a wake left unread.
    void drain() const;
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Milliseconds left until deadline_ns (a monotonic_ns() value), rounded up
// and at most INT_MAX; 0 once it has passed.
int ms_until(long long deadline_ns);

enum class Polled {
    ready,     // fd has the events asked for, or poll() failed for it: look at fd
    woken,     // the wake descriptor was signalled (it is not drained)
    timed_out, // timeout_ms passed
    served,    // a signal came and its handlers ran without raising
    raised,    // a signal handler raised: its exception is set
};

// One round of waiting: poll() on fd for events (fd -1: none) and on the
// wake descriptor (-1: none), for at most timeout_ms (-1: no limit), without
// the interpreter lock. When a signal cuts it short the handlers run, with
// *in_handlers true meanwhile when given, so that the module can refuse
// what they must not do there.
Polled poll_once(int fd, short events, int wake_fd, int timeout_ms, bool *in_handlers = nullptr);

// Runs the signal handlers, with *in_handlers true meanwhile when given:
// false when one raised, its exception set.
bool serve_signals(bool *in_handlers = nullptr);

#endif
