// The module's exception and warning classes, and how libpcap's failures and
// statuses become them.
//
// Contract: everything here is called with the interpreter lock held.
#ifndef WIRELET_ERRORS_H
#define WIRELET_ERRORS_H

#include <Python.h>
#include <pcap/pcap.h>

#include "ref.h"

// Capture errors: libpcap failures and wrong receivers of Reader, Pkthdr and
// Dumper methods. Its instances answer .code: the libpcap status behind
// them, None (the class attribute) where the module decided. Null until the
// module is initialised, then never released.
WIRELET_EXPORT extern PyObject *PcapError;
// Errors about BPFProgram objects. Same lifetime as PcapError.
WIRELET_EXPORT extern PyObject *BPFError;

// Creates the classes (PcapError, its subclasses named for libpcap's
// statuses, BPFError, PcapWarning) and adds them to module: 0, or -1 with
// an exception set (the globals are then null).
int add_error_classes(PyObject *module);

// The one way a libpcap status becomes an exception: the class for status
// (PcapError, or its subclass named for the status) with the message text,
// and .code status. Returns null.
PyObject *raise_pcap_status(const char *text, int status);
// The same with the message made by PyUnicode_FromFormat().
PyObject *raise_pcap_status_format(int status, const char *format, ...);

// libpcap's text for the handle's last error, with the status the call
// returned (PCAP_ERROR when it returned no more than failure); returns null.
PyObject *raise_pcap_error(pcap_t *handle, int status = PCAP_ERROR);

// pcap_statustostr()'s text for status, copied.
struct StatusText {
    explicit StatusText(int status);
    char text[PCAP_ERRBUF_SIZE];
};

// libpcap's text for a status that left no text in the handle; returns null.
PyObject *raise_status(int status);

// Text that libpcap wrote into an error buffer, failing with PCAP_ERROR;
// returns null.
PyObject *raise_errbuf(const char *errbuf);

// Issues a PcapWarning for the warning status (PCAP_WARNING*) that
// activating handle gave: libpcap's text, or pcap_statustostr's when libpcap
// left none, and .code status. 0, or -1 with the exception set (the
// warning filters made an error of it, or memory ran out).
int warn_status(pcap_t *handle, int status);

// statustostr(status), the module function: libpcap's text for a status.
PyObject *wirelet_statustostr(PyObject *, PyObject *args);
extern const char statustostr_doc[];

#endif
