// The reads of a Reader, for its method table: next(), next_batch(),
// iteration, loop(), dispatch() and breakloop(). Each is called by the interpreter with the
// lock held, as a method of a Reader, and returns a new reference or null
// with an exception set.
#ifndef WIRELET_READS_H
#define WIRELET_READS_H

#include <Python.h>
#include <pcap/pcap.h>

struct Handle;

#include <cstdint>

extern const char next_doc[];
extern const char next_batch_doc[];
extern const char loop_doc[];
extern const char dispatch_doc[];
extern const char breakloop_doc[];

PyObject *reader_next(PyObject *self, PyObject *);
PyObject *reader_next_batch(PyObject *self, PyObject *args);
PyObject *reader_loop(PyObject *self, PyObject *args);
PyObject *reader_dispatch(PyObject *self, PyObject *args);
PyObject *reader_breakloop(PyObject *self, PyObject *);
// tp_iter and tp_iternext.
PyObject *reader_iter(PyObject *self);
PyObject *reader_iternext(PyObject *self);

// The pair of one packet of an async iteration, made as iteration makes its
// own (the last pair refilled once nobody else holds it): a new reference,
// or null with an exception set.
PyObject *iteration_step_pair(Handle *h, const pcap_pkthdr *hdr, const u_char *data);

// A batch read for others than next_batch(): up to count packets, stopping
// once max_bytes of their data are in; a live capture waits across its
// read timeouts when across_timeouts says so, as iteration does. A new
// Batch, empty where next() would give (None, b""), or null with an
// exception set.
PyObject *read_batch(PyObject *self, int64_t count, int64_t max_bytes, bool across_timeouts);

#endif
