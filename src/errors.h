// The module's exception classes, and how libpcap's failures become them.
//
// Contract: everything here is called with the interpreter lock held.
#ifndef WIRELET_ERRORS_H
#define WIRELET_ERRORS_H

#include <Python.h>
#include <pcap/pcap.h>

#include "ref.h"

// Capture errors: libpcap failures and wrong receivers of Reader, Pkthdr and
// Dumper methods. Null until the module is initialised, then never released.
WIRELET_EXPORT extern PyObject *PcapError;
// Errors about BPFProgram objects. Same lifetime as PcapError.
WIRELET_EXPORT extern PyObject *BPFError;

// Creates the classes and adds them to module: 0, or -1 with an exception
// set (both globals are then null).
int add_error_classes(PyObject *module);

// PcapError with libpcap's text for the handle's last error; returns null.
PyObject *raise_pcap_error(pcap_t *handle);

// PcapError with libpcap's text for a status that left no text in the
// handle; returns null.
PyObject *raise_status(int status);

// PcapError with text that libpcap wrote into an error buffer; returns null.
PyObject *raise_errbuf(const char *errbuf);

#endif
