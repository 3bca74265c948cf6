// Opening capture handles: devices, capture files from paths and file
// objects, and handles attached to nothing.
#include "open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <pcap/pcap.h>
#include <sys/eventfd.h>

#include "errors.h"
#include "live_wait.h"
#include "read_stream.h"
#include "reader.h"
#include "savefile.h"

// Wraps a freshly opened handle; the handle is closed again if no Reader
// can be made for it, so a failed call leaves nothing open.
static PyObject *wrap_handle(pcap_t *handle, unsigned int net, unsigned int mask, const ReaderSetup &setup)
{
    PyObject *reader = new_reader(handle, net, mask, setup);
    if (reader == nullptr)
        pcap_close(handle);
    return reader;
}

// The device's network number and netmask, or 0 and 0 when the lookup fails
// (a device without an IPv4 address, for one); the failure is not reported.
static void lookup_network(const char *device, unsigned int &net, unsigned int &mask)
{
    char errbuf[PCAP_ERRBUF_SIZE];
    bpf_u_int32 n = 0, m = 0;
    if (pcap_lookupnet(device, &n, &m, errbuf) != 0)
        n = m = 0;
    net = n;
    mask = m;
}

const char open_live_doc[] = "open_live(device, snaplen, promisc, to_ms) opens a pcap device";
// Opens as pcap_open_live() does (libpcap 1.10): create, the four settings,
// activate, and on failure its own words about the device, raised with the
// status. The timeout is the one the module's waits need (live_wait.h).
PyObject *wirelet_open_live(PyObject *, PyObject *args)
{
    const char *device;
    int snaplen, promisc, to_ms;
    if (!PyArg_ParseTuple(args, "siii:open_live", &device, &snaplen, &promisc, &to_ms))
        return nullptr;
    unsigned int net, mask;
    lookup_network(device, net, mask);
    char errbuf[PCAP_ERRBUF_SIZE];
    errbuf[0] = '\0';
    pcap_t *handle = pcap_create(device, errbuf);
    if (handle == nullptr)
        return raise_errbuf(errbuf);
    int status = pcap_set_snaplen(handle, snaplen);
    if (status >= 0)
        status = pcap_set_promisc(handle, promisc != 0 ? 1 : 0);
    if (status >= 0)
        status = pcap_set_timeout(handle, libpcap_timeout(to_ms));
    if (status >= 0)
        status = pcap_activate(handle);
    if (status < 0) {
        // libpcap's words, cut to its buffer as libpcap cuts them (a cut
        // that gcc warns of; clang has no such warning).
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
        if (status == PCAP_ERROR)
            snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %.*s", device, PCAP_ERRBUF_SIZE - 3, pcap_geterr(handle));
        else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED
                 || status == PCAP_ERROR_PROMISC_PERM_DENIED)
            snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s (%.*s)", device, StatusText(status).text,
                     PCAP_ERRBUF_SIZE - 6, pcap_geterr(handle));
        else
            snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", device, StatusText(status).text);
#pragma GCC diagnostic pop
        pcap_close(handle);
        return raise_pcap_status(errbuf, status);
    }
    // pcap_open_live() keeps its warnings to itself; they are shown here, and
    // one that the warning filters make an error of leaves nothing open.
    if (status > 0 && warn_status(handle, status) < 0) {
        pcap_close(handle);
        return nullptr;
    }
    ReaderSetup setup{HandleKind::waited};
    setup.to_ms = to_ms;
    return wrap_handle(handle, net, mask, setup);
}

// libpcap 1.10 (read in 1.10.3) opens an eventfd in pcap_create() for a
// network interface and closes it only in the clean-up that activation
// installs, so a handle closed without activate() leaks it. It is the last
// descriptor pcap_create() opens, non-blocking and inherited across exec, so
// it takes the lowest number free before the call: that is found by opening
// a descriptor and closing it again, and the descriptor under that number
// afterwards is taken for libpcap's only if it is such an eventfd. Returns
// the number to look at, or -1 for other libpcap versions.
static int lowest_free_fd()
{
    if (!libpcap_1_10())
        return -1;
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return fd;
}

static bool is_libpcap_eventfd(int fd)
{
    char path[64], target[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length < 0)
        return false;
    target[length] = '\0';
    int flags = fcntl(fd, F_GETFL), fd_flags = fcntl(fd, F_GETFD);
    return std::strcmp(target, "anon_inode:[eventfd]") == 0 && flags >= 0 && (flags & O_NONBLOCK) && fd_flags >= 0
           && !(fd_flags & FD_CLOEXEC);
}

const char create_doc[] =
    "create(device) is used to create a packet capture handle to look at packets on the network.";
PyObject *wirelet_create(PyObject *, PyObject *args)
{
    const char *device;
    if (!PyArg_ParseTuple(args, "s:pcap_create", &device))
        return nullptr;
    unsigned int net, mask;
    lookup_network(device, net, mask);
    char errbuf[PCAP_ERRBUF_SIZE];
    errbuf[0] = '\0';
    int fd = lowest_free_fd();
    pcap_t *handle = pcap_create(device, errbuf);
    if (handle == nullptr)
        return raise_errbuf(errbuf);
    ReaderSetup setup{HandleKind::unactivated};
    if (fd >= 0 && is_libpcap_eventfd(fd))
        setup.unactivated_fd = fd;
    // libpcap's default timeout is none (0), which the module keeps itself.
    pcap_set_timeout(handle, libpcap_timeout(0));
    return wrap_handle(handle, net, mask, setup);
}

// A Reader over a capture file opened with libpcap's precision, through the
// module's stream where it can be.
static PyObject *open_capture_path(const char *filename, u_int precision)
{
    char errbuf[PCAP_ERRBUF_SIZE];
    errbuf[0] = '\0';
    CaptureStream *stream;
    pcap_t *handle = open_capture_file(filename, precision, errbuf, &stream);
    if (handle == nullptr) {
        if (!PyErr_Occurred())  // else a signal handler raised while the open waited
            raise_errbuf(errbuf);
        return nullptr;
    }
    ReaderSetup setup{stream != nullptr ? HandleKind::stream : HandleKind::plain};
    setup.stream = stream;
    return wrap_handle(handle, 0, 0, setup);
}

const char open_offline_doc[] = "open_offline(filename) opens a pcap formated file";
PyObject *wirelet_open_offline(PyObject *, PyObject *args)
{
    const char *filename;
    if (!PyArg_ParseTuple(args, "s", &filename))
        return nullptr;
    return open_capture_path(filename, PCAP_TSTAMP_PRECISION_MICRO);
}

const char open_offline_with_tstamp_precision_doc[] =
    "open_offline_with_tstamp_precision(filename, precision) opens a pcap formated file, its timestamps at that "
    "precision";
PyObject *wirelet_open_offline_with_tstamp_precision(PyObject *, PyObject *args)
{
    const char *filename;
    int precision;
    if (!PyArg_ParseTuple(args, "si:open_offline_with_tstamp_precision", &filename, &precision))
        return nullptr;
    // A negative precision becomes one libpcap does not know, and refuses.
    return open_capture_path(filename, static_cast<u_int>(precision));
}

// A Reader over a capture file read through a binary file object.
static PyObject *open_capture_file_object(PyObject *file, u_int precision)
{
    CaptureStream *stream;
    pcap_t *handle = open_capture_object(file, precision, &stream);
    if (handle == nullptr)
        return nullptr;
    ReaderSetup setup{HandleKind::stream};
    setup.stream = stream;
    return wrap_handle(handle, 0, 0, setup);
}

const char fopen_offline_doc[] = "fopen_offline(file) opens a pcap formated file from a binary file object";
PyObject *wirelet_fopen_offline(PyObject *, PyObject *args)
{
    PyObject *file;
    if (!PyArg_ParseTuple(args, "O:fopen_offline", &file))
        return nullptr;
    return open_capture_file_object(file, PCAP_TSTAMP_PRECISION_MICRO);
}

const char fopen_offline_with_tstamp_precision_doc[] =
    "fopen_offline_with_tstamp_precision(file, precision) opens a pcap formated file from a binary file object, "
    "with time stamps in that precision";
PyObject *wirelet_fopen_offline_with_tstamp_precision(PyObject *, PyObject *args)
{
    PyObject *file;
    int precision;
    if (!PyArg_ParseTuple(args, "Oi:fopen_offline_with_tstamp_precision", &file, &precision))
        return nullptr;
    // libpcap refuses a precision it does not know, negative ones included.
    return open_capture_file_object(file, static_cast<u_int>(precision));
}

// A Reader over a handle attached to nothing, to write capture files or
// compile filters with; libpcap takes any precision other than nanoseconds
// as microseconds.
static PyObject *open_dead_reader(int linktype, int snaplen, int precision)
{
    pcap_t *handle = pcap_open_dead_with_tstamp_precision(linktype, snaplen, static_cast<u_int>(precision));
    if (handle == nullptr)
        return PyErr_NoMemory();  // libpcap's one way to fail
    return wrap_handle(handle, 0, 0, ReaderSetup{HandleKind::dead});
}

const char open_dead_doc[] = "open_dead(linktype, snaplen) opens a pcap handle attached to nothing";
PyObject *wirelet_open_dead(PyObject *, PyObject *args)
{
    int linktype, snaplen;
    if (!PyArg_ParseTuple(args, "ii:open_dead", &linktype, &snaplen))
        return nullptr;
    return open_dead_reader(linktype, snaplen, PCAP_TSTAMP_PRECISION_MICRO);
}

const char open_dead_with_tstamp_precision_doc[] =
    "open_dead_with_tstamp_precision(linktype, snaplen, precision) opens a pcap handle attached to nothing, with "
    "that time stamp precision";
PyObject *wirelet_open_dead_with_tstamp_precision(PyObject *, PyObject *args)
{
    int linktype, snaplen, precision;
    if (!PyArg_ParseTuple(args, "iii:open_dead_with_tstamp_precision", &linktype, &snaplen, &precision))
        return nullptr;
    return open_dead_reader(linktype, snaplen, precision);
}
