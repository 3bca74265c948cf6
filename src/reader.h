// Reader: a Python object owning one libpcap capture handle, through the
// record of handle.h.
#ifndef WIRELET_READER_H
#define WIRELET_READER_H

#include <Python.h>
#include <pcap/pcap.h>

#include "handle.h"
#include "ref.h"

struct CaptureStream;

// New reference to a Reader that owns handle from now on, or null with an
// exception set, in which case handle stays the caller's.
WIRELET_EXPORT PyObject *new_pcapobject(pcap_t *handle, unsigned int net, unsigned int mask);

// What the functions that open handles know of the handle they hand over.
struct ReaderSetup {
    // unactivated, dead, stream (with stream set) or plain; waited for a
    // live handle just activated, whose waiting the module takes over
    // where it can.
    HandleKind kind;
    CaptureStream *stream = nullptr;  // the module's stream under a capture file
    int to_ms = 0;                    // the read timeout the caller asked for
    int unactivated_fd = -1;          // see open.cpp
};

// New reference to a Reader that owns handle from now on, or null with an
// exception set, in which case handle stays the caller's. A live handle
// whose wake descriptor cannot be made is refused with PcapError
// "Couldn't make the eventfd that wakes waiting reads: ...".
PyObject *new_reader(pcap_t *handle, unsigned int net, unsigned int mask, const ReaderSetup &setup);

#endif
