// libpcap's enumerated values: the link-layer types and the time stamp
// types a handle offers, the choice of link type, and libpcap's names and
// descriptions of both kinds.
//
// Contract: called with the interpreter lock held, which is kept throughout;
// a caller that hands a handle here holds the Reader's one-operation claim.
#ifndef WIRELET_VALUES_H
#define WIRELET_VALUES_H

#include <Python.h>
#include <pcap/pcap.h>

// The link types handle offers, as a new list of ints, or null with
// PcapError set (libpcap's text).
PyObject *list_datalinks(pcap_t *handle);

// Switches handle to link type dlt: None, or null with PcapError set
// (libpcap's text).
PyObject *set_datalink(pcap_t *handle, int dlt);

// The time stamp types handle offers, as a new list of ints ([] where
// libpcap names none), or null with PcapError set (libpcap's text).
PyObject *list_tstamp_types(pcap_t *handle);

// The module functions that name values, METH_VARARGS: each parses its
// arguments and returns a new reference, or null with an exception set.
PyObject *wirelet_datalink_name_to_val(PyObject *, PyObject *args);
PyObject *wirelet_datalink_val_to_name(PyObject *, PyObject *args);
PyObject *wirelet_datalink_val_to_description(PyObject *, PyObject *args);
PyObject *wirelet_tstamp_type_name_to_val(PyObject *, PyObject *args);
PyObject *wirelet_tstamp_type_val_to_name(PyObject *, PyObject *args);
PyObject *wirelet_tstamp_type_val_to_description(PyObject *, PyObject *args);
extern const char datalink_name_to_val_doc[];
extern const char datalink_val_to_name_doc[];
extern const char datalink_val_to_description_doc[];
extern const char tstamp_type_name_to_val_doc[];
extern const char tstamp_type_val_to_name_doc[];
extern const char tstamp_type_val_to_description_doc[];

#endif
