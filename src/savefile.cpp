// Capture files: what libpcap writes, and whether a file takes more.
#include "savefile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "errors.h"

bool libpcap_1_10()
{
    static const bool is = std::strncmp(pcap_lib_version(), "libpcap version 1.10.", 21) == 0;
    return is;
}

// The longest record libpcap 1.10 reads for a link type (its
// max_snaplen_for_dlt()); a longer one ends its reading of the file.
static uint32_t longest_record(uint32_t linktype)
{
    switch (linktype & 0x03FFFFFF) {
    case 231:  // DLT_DBUS
        return 128 * 1024 * 1024;
    case 279:  // DLT_EBHSCR
        return 8 * 1024 * 1024;
    case 249:  // DLT_USBPCAP
        return 1024 * 1024;
    default:
        return 262144;
    }
}

// pread() of up to size bytes at offset, retried after EINTR: the count,
// or -1 with errno set.
static ssize_t read_at(int fd, char *buffer, size_t size, off_t offset)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

namespace {

enum class Walked { whole, torn, unreadable, failed };

// Walks the record headers after the file header, through a window of the
// file at a time: *end is where the last whole record ends, *error the
// errno of a failed read. unreadable: the record at *end is longer than
// libpcap reads.
Walked walk_records(int fd, uint32_t linktype, off_t *end, int *error)
{
    constexpr size_t window = 64 * 1024;
    constexpr off_t header = 16;  // a classic record's, in the machine's byte order
    std::vector<char> buffer;
    try {
        buffer.resize(window);
    } catch (const std::exception &) {
        *error = ENOMEM;
        return Walked::failed;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        *error = errno;
        return Walked::failed;
    }
    const uint32_t longest = longest_record(linktype);
    off_t at = sizeof(pcap_file_header), window_at = 0, window_end = 0;
    while (at < size) {
        *end = at;
        if (size - at < header)
            return Walked::torn;
        if (at < window_at || at + header > window_end) {
            ssize_t got = read_at(fd, buffer.data(), window, at);
            if (got < header) {
                *error = got < 0 ? errno : EIO;  // shorter than it was a moment ago
                return Walked::failed;
            }
            window_at = at;
            window_end = at + got;
        }
        uint32_t caplen;
        std::memcpy(&caplen, buffer.data() + (at - window_at) + 8, sizeof caplen);
        if (caplen > longest)
            return Walked::unreadable;
        if (size - at - header < static_cast<off_t>(caplen))
            return Walked::torn;
        at += header + caplen;
    }
    *end = at;
    return Walked::whole;
}

}  // namespace

int check_append(int fd, const pcap_file_header &ours, const char *name, off_t *end)
{
    if (lseek(fd, 0, SEEK_SET) < 0) {
        PyErr_Format(PcapError, "Can't seek to the beginning of %s: %s", name, std::strerror(errno));
        return -1;
    }
    pcap_file_header theirs;
    ssize_t got;
    Py_BEGIN_ALLOW_THREADS
    got = read_at(fd, reinterpret_cast<char *>(&theirs), sizeof theirs, 0);
    Py_END_ALLOW_THREADS
    if (got < 0) {
        PyErr_Format(PcapError, "%s: %s", name, std::strerror(errno));
        return -1;
    }
    if (got == 0)
        return 0;
    if (static_cast<size_t>(got) < sizeof theirs) {
        PyErr_Format(PcapError, "%s: truncated pcap file header", name);
        return -1;
    }
    // The order of libpcap's checks.
    switch (theirs.magic) {
    case magic_micro:
    case magic_nano:
        if (theirs.magic != ours.magic) {
            PyErr_Format(PcapError, "%s: different time stamp precision, cannot append to file", name);
            return -1;
        }
        break;
    case __builtin_bswap32(magic_micro):
    case __builtin_bswap32(magic_nano):
        PyErr_Format(PcapError, "%s: different byte order, cannot append to file", name);
        return -1;
    case magic_kuznetzov:
    case __builtin_bswap32(magic_kuznetzov):
    case magic_navtel:
    case __builtin_bswap32(magic_navtel):
        PyErr_Format(PcapError, "%s: not a pcap file to which we can append", name);
        return -1;
    default:
        PyErr_Format(PcapError, "%s: not a pcap file", name);
        return -1;
    }
    if (theirs.version_major != ours.version_major || theirs.version_minor != ours.version_minor) {
        PyErr_Format(PcapError, "%s: version is %u.%u, cannot append to file", name, theirs.version_major,
                     theirs.version_minor);
        return -1;
    }
    // libpcap compares the link type without the bits beside it (the FCS
    // length), which its header carries.
    if (theirs.linktype != (ours.linktype & 0x03FFFFFF)) {
        PyErr_Format(PcapError, "%s: different linktype, cannot append to file", name);
        return -1;
    }
    if (theirs.snaplen != ours.snaplen) {
        PyErr_Format(PcapError, "%s: different snaplen, cannot append to file", name);
        return -1;
    }
    off_t last = 0;
    int error = 0;
    Walked walked;
    Py_BEGIN_ALLOW_THREADS
    walked = walk_records(fd, theirs.linktype, &last, &error);
    if (walked == Walked::torn && ftruncate(fd, last) != 0) {
        error = errno;
        walked = Walked::failed;
    }
    Py_END_ALLOW_THREADS
    switch (walked) {
    case Walked::whole:
    case Walked::torn:
        *end = last;
        return 1;
    case Walked::unreadable:
        PyErr_Format(PcapError, "%s: the record at byte %lld cannot be read, cannot append to file", name,
                     static_cast<long long>(last));
        return -1;
    case Walked::failed:
        break;
    }
    PyErr_Format(PcapError, "%s: %s", name, std::strerror(error));
    return -1;
}
