// A Reader as an Arrow stream of batches: Reader.__arrow_c_stream__().
//
// The stream holds its Reader and reads nothing until a consumer asks for
// its first batch: DuckDB asks for a stream more than once per query, and
// looks at the schema of some without reading them. Each batch is a batch
// read of the Reader, as next_batch() makes them, and on a live capture
// waits across read timeouts, as iteration does; the stream ends where an
// iteration would stop. Consumers call it from threads of their own: it
// takes the interpreter lock for each batch, and hands a read's exception
// over as get_last_error()'s text.
#ifndef WIRELET_ARROW_STREAM_H
#define WIRELET_ARROW_STREAM_H

#include <Python.h>

extern const char arrow_c_stream_doc[];

// Reader.__arrow_c_stream__(requested_schema=None): a new "arrow_array_stream"
// capsule, or null with an exception set.
PyObject *reader_arrow_c_stream(PyObject *self, PyObject *args, PyObject *kwargs);

#endif
