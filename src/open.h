// The module functions that open capture handles: open_live(), create(),
// open_offline() and its kin, fopen_offline() and its kin, and open_dead()
// and its kin. Each parses a positional tuple (METH_VARARGS) and returns a
// new Reader, or null with an exception set; a failed call leaves nothing
// open.
#ifndef WIRELET_OPEN_H
#define WIRELET_OPEN_H

#include <Python.h>

PyObject *wirelet_open_live(PyObject *, PyObject *args);
PyObject *wirelet_create(PyObject *, PyObject *args);
PyObject *wirelet_open_offline(PyObject *, PyObject *args);
PyObject *wirelet_open_offline_with_tstamp_precision(PyObject *, PyObject *args);
PyObject *wirelet_fopen_offline(PyObject *, PyObject *args);
PyObject *wirelet_fopen_offline_with_tstamp_precision(PyObject *, PyObject *args);
PyObject *wirelet_open_dead(PyObject *, PyObject *args);
PyObject *wirelet_open_dead_with_tstamp_precision(PyObject *, PyObject *args);
extern const char open_live_doc[];
extern const char create_doc[];
extern const char open_offline_doc[];
extern const char open_offline_with_tstamp_precision_doc[];
extern const char fopen_offline_doc[];
extern const char fopen_offline_with_tstamp_precision_doc[];
extern const char open_dead_doc[];
extern const char open_dead_with_tstamp_precision_doc[];

#endif
