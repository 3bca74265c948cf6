// The module's own streams under libpcap's capture files.
#include "read_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "errors.h"
#include "savefile.h"

static uint32_t load32(const unsigned char *p, bool big_endian)
{
    return big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                      : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Called once head holds the header bytes asked for: sets end, or leaves it
// 0 to ask for more of the header, or clears on for bytes that are no
// capture file.
void Framing::measure()
{
    const uint32_t shb = pcapng_block_shb;
    if (start == 0 && !blocks && have == 8) {
        // The file header: the magic number tells the format and byte order.
        static const uint32_t magics[] = {magic_micro, magic_nano, magic_kuznetzov};
        if (load32(head, false) == shb) {
            blocks = true;
            return;  // the section header block's byte order is at 8
        }
        for (uint32_t magic : magics) {
            if (load32(head, false) == magic || load32(head, true) == magic) {
                big_endian = load32(head, true) == magic;
                // libpcap's header size for 0xA1B2CD34, and its reading of
                // the lengths by version (libpcap 1.10, sf-pcap.c).
                header_size = magic == magic_kuznetzov ? 24 : 16;
                unsigned major = big_endian ? head[4] << 8 | head[5] : head[5] << 8 | head[4];
                unsigned minor = big_endian ? head[6] << 8 | head[7] : head[7] << 8 | head[6];
                lengths = major == 543 || (major == 2 && minor < 3) ? 1 : major == 2 && minor == 3 ? 2 : 0;
                end = 24;
                return;
            }
        }
        on = false;
        return;
    }
    // A pcapng block; a section header block gives the byte order of its
    // section, its own length included.
    if (blocks) {
        if (load32(head, false) == shb && have == 8)
            return;
        if (load32(head, false) == shb) {
            if (load32(head + 8, false) == pcapng_byte_order)
                big_endian = false;
            else if (load32(head + 8, true) == pcapng_byte_order)
                big_endian = true;
            else
                on = false;
        }
        uint32_t length = load32(head + 4, big_endian);
        if (!on || length < 12) {
            on = false;
            return;
        }
        end = start + length;
        return;
    }
    // A classic record: its captured length says where the next begins.
    uint32_t caplen = load32(head + 8, big_endian), len = load32(head + 12, big_endian);
    if (lengths == 1 || (lengths == 2 && caplen > len))
        caplen = len;
    end = start + header_size + caplen;
}

void Framing::take(const char *bytes, size_t count)
{
    while (on) {
        if (end != 0) {
            if (end - fetched > count) {
                fetched += count;
                return;
            }
            size_t rest = end - fetched;
            bytes += rest;
            count -= rest;
            fetched = start = end;
            end = 0;
            have = 0;
            continue;
        }
        // The header bytes wanted: 8 of the file header, 8 of a block (12 of
        // a section header), 16 of a classic record.
        unsigned want = start == 0 || blocks ? (have < 8 ? 8 : 12) : 16;
        size_t part = std::min<size_t>(want - have, count);
        std::memcpy(head + have, bytes, part);
        have += part;
        bytes += part;
        count -= part;
        fetched += part;
        if (have < want)
            return;
        measure();
        if (end != 0 && end < fetched)
            on = false;
    }
}

// ---------------------------------------------------------------------------

#ifdef __GLIBC__
// Keeps the bytes just fetched (count at buffer) that belong to a record not
// yet whole. Gives up following the records when memory runs short.
static void keep_fetched(CaptureStream *stream, const char *buffer, size_t count)
{
    Framing &framing = stream->framing;
    uint64_t first = framing.fetched;
    uint64_t kept_from = first - stream->kept.size();
    framing.take(buffer, count);
    if (!framing.on) {
        stream->kept.clear();
        stream->replay_at = 0;
        return;
    }
    try {
        if (framing.start >= first) {
            stream->kept.assign(buffer + (framing.start - first), buffer + count);
        } else {
            stream->kept.erase(stream->kept.begin(), stream->kept.begin() + (framing.start - kept_from));
            // A record longer than this is no record libpcap reads whole.
            if (stream->kept.size() + count > (64u << 20))
                throw std::bad_alloc();
            stream->kept.insert(stream->kept.end(), buffer, buffer + count);
        }
    } catch (const std::exception &) {
        framing.on = false;
        stream->kept.clear();
    }
    stream->replay_at = stream->kept.size();
}

// What read_from() returns to be called again.
static constexpr ssize_t again = -2;

// One read from the raw layer, as the stream's failures count it.
static ssize_t read_from(CaptureStream *stream, char *buffer, size_t size)
{
    RawFailure why;
    ssize_t got = raw_read(stream->raw, buffer, size, why);
    switch (why) {
    case RawFailure::none:
    case RawFailure::failed:
        return got;
    case RawFailure::raised:
        stream->failure = StreamFailure::raised;
        break;
    case RawFailure::woken:
        stream->failure = StreamFailure::woken;
        break;
    case RawFailure::would_block:
        // The open cannot stop half-way through the header: it waits.
        if (stream->opening) {
            if (raw_wait_readable(stream->raw, -1) != Polled::raised)
                return again;
            stream->failure = StreamFailure::raised;
            break;
        }
        stream->failure = StreamFailure::no_data;
        break;
    }
    errno = EIO;
    return -1;
}

static ssize_t capture_stream_read(void *cookie, char *buffer, size_t size)
{
    auto *stream = static_cast<CaptureStream *>(cookie);
    // The read in progress has failed: nothing more until the next one, so
    // that what is given back reaches it whole.
    if (stream->failure != StreamFailure::none) {
        errno = EIO;
        return -1;
    }
    if (stream->replay_at < stream->kept.size()) {
        size_t count = std::min(size, stream->kept.size() - stream->replay_at);
        std::memcpy(buffer, stream->kept.data() + stream->replay_at, count);
        stream->replay_at += count;
        return static_cast<ssize_t>(count);
    }
    if (stream->broken) {
        stream->failure = StreamFailure::broken;
        errno = EIO;
        return -1;
    }
    ssize_t got;
    do
        got = read_from(stream, buffer, size);
    while (got == again);
    if (got > 0 && stream->framing.on) {
        keep_fetched(stream, buffer, static_cast<size_t>(got));
    } else if (got < 0 && stream->failure != StreamFailure::none) {
        // stdio has handed out all it had, and libpcap dropped what it took
        // of the record it was reading: it gets that again, or nothing at all.
        if (stream->framing.on)
            stream->replay_at = 0;
        else
            stream->broken = true;
    }
    return got;
}

// Called by fclose(), from pcap_close(): with the interpreter lock held.
static int capture_stream_close(void *cookie)
{
    auto *stream = static_cast<CaptureStream *>(cookie);
    int error = raw_close(stream->raw);
    delete stream;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// A stream over stream's source; null when there is no memory for it, in
// which case stream is freed (and its descriptor closed) here.
static FILE *open_stream(CaptureStream *stream)
{
    FILE *file = fopencookie(stream, "rb", {capture_stream_read, nullptr, nullptr, capture_stream_close});
    if (file == nullptr) {
        capture_stream_close(stream);
        return nullptr;
    }
    stream->file = file;
    // Freed with the stream by capture_stream_close; stdio frees no buffer
    // it was given.
    setvbuf(file, stream->buffer, _IOFBF, sizeof stream->buffer);
    return file;
}

// libpcap's open over the stream, which it is handed; closed again on failure.
static pcap_t *open_over(CaptureStream *stream, u_int precision, char *errbuf)
{
    stream->opening = true;
    pcap_t *handle = pcap_fopen_offline_with_tstamp_precision(stream->file, precision, errbuf);
    stream->opening = false;
    if (handle != nullptr)
        return handle;
    if (PyErr_Occurred())
        errbuf[0] = '\0';
    fclose(stream->file);
    return nullptr;
}

pcap_t *open_capture_file(const char *filename, u_int precision, char *errbuf, CaptureStream **stream_out)
{
    *stream_out = nullptr;
    if (!libpcap_1_10())
        return pcap_open_offline_with_tstamp_precision(filename, precision, errbuf);
    bool standard_input = std::strcmp(filename, "-") == 0;
    int fd = standard_input ? STDIN_FILENO : raw_open(filename, O_RDONLY);
    if (fd < 0) {
        if (errno == 0) {
            errbuf[0] = '\0';
            return nullptr;
        }
        // A failure here fails libpcap's fopen() too, in libpcap's words.
        return pcap_open_offline_with_tstamp_precision(filename, precision, errbuf);
    }
    auto *stream = new (std::nothrow) CaptureStream;
    if (stream == nullptr) {
        if (!standard_input)
            close(fd);
        return pcap_open_offline_with_tstamp_precision(filename, precision, errbuf);
    }
    if (!raw_attach_fd(stream->raw, fd, !standard_input)) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: can't make a descriptor to wake reads: %s", filename,
                 std::strerror(errno));
        capture_stream_close(stream);
        return nullptr;
    }
    // Records are followed only where a read can be cut short.
    stream->framing.on = stream->raw.may_block;
    if (open_stream(stream) == nullptr) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", filename, std::strerror(ENOMEM));
        return nullptr;
    }
    pcap_t *handle = open_over(stream, precision, errbuf);
    if (handle != nullptr)
        *stream_out = stream;
    return handle;
}

pcap_t *open_capture_object(PyObject *object, u_int precision, CaptureStream **stream_out)
{
    *stream_out = nullptr;
    auto *stream = new (std::nothrow) CaptureStream;
    if (stream == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!raw_attach_object(stream->raw, object, true)) {
        delete stream;
        return nullptr;
    }
    if (open_stream(stream) == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    errbuf[0] = '\0';
    pcap_t *handle = open_over(stream, precision, errbuf);
    if (handle == nullptr) {
        if (!PyErr_Occurred())
            raise_errbuf(errbuf);
        return nullptr;
    }
    *stream_out = stream;
    return handle;
}
#else
pcap_t *open_capture_file(const char *filename, u_int precision, char *errbuf, CaptureStream **stream)
{
    *stream = nullptr;
    return pcap_open_offline_with_tstamp_precision(filename, precision, errbuf);
}

pcap_t *open_capture_object(PyObject *, u_int, CaptureStream **stream)
{
    *stream = nullptr;
    PyErr_SetString(PcapError, "capture files from file objects need glibc");
    return nullptr;
}
#endif

StreamFailure end_failed_read(CaptureStream *stream)
{
    StreamFailure failure = stream->failure;
    stream->failure = StreamFailure::none;
    if (failure == StreamFailure::none)
        return failure;
    clearerr(stream->file);
    if (failure == StreamFailure::broken) {
        PyErr_SetString(PcapError, "a read was cut short in the middle of a record: the rest of the file cannot be read");
        return StreamFailure::raised;
    }
    return failure;
}
