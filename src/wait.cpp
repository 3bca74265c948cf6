// The one way the module waits.
#include "wait.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool Wake::open()
{
#ifdef __linux__
    // Non-blocking, so drain() on a counter at zero returns at once instead of blocking; the
    // counter starts at 0, so nothing wakes until signal().
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    // Without eventfd, fd_ stays -1 and open() reports ENOSYS.
    errno = ENOSYS;
#endif
    return fd_ >= 0;
}

void Wake::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Wake::signal() const
{
    uint64_t one = 1;
    if (fd_ >= 0 && write(fd_, &one, sizeof one) < 0) {
        // Full only if a million wakes went unread; the wait is woken anyway.
    }
}

void Wake::drain() const
{
    uint64_t count;
    if (fd_ >= 0 && read(fd_, &count, sizeof count) < 0) {
        // Nothing was left: another wait drained it first.
    }
}

int ms_until(long long deadline_ns)
{
    // Rounds up so poll() never ends before the deadline: 1.5 ms left gives (1500000 + 999999) /
    // 1000000 = 2.
    long long left = (deadline_ns - monotonic_ns() + 999999) / 1000000;
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool serve_signals(bool *in_handlers)
{
    if (in_handlers != nullptr)
        *in_handlers = true;
    int status = PyErr_CheckSignals();
    if (in_handlers != nullptr)
        *in_handlers = false;
    return status == 0;
}

Polled poll_once(int fd, short events, int wake_fd, int timeout_ms, bool *in_handlers)
{
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int ready, error;
    Py_BEGIN_ALLOW_THREADS
    ready = poll(fds, 2, timeout_ms);
    error = errno;
    Py_END_ALLOW_THREADS
    if (ready > 0)
        return fds[1].revents != 0 ? Polled::woken : Polled::ready;
    if (ready == 0)
        return Polled::timed_out;
    // Any failure other than EINTR is reported as ready, so the caller meets the error on fd
    // itself.
    if (error != EINTR)
        return Polled::ready;
    return serve_signals(in_handlers) ? Polled::served : Polled::raised;
}
