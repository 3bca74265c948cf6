// The Arrow C data interface: its structures, and the export of a batch's
// columns through them, as the Arrow PyCapsule interface hands them over.
//
// The three structures below are the interface's stable ABI, copied as the
// Arrow project asks of producers that take no dependency on it (the C data
// interface and the C stream interface, Apache License 2.0). Consumers
// (pyarrow, polars, DuckDB, pandas) take them from PyCapsules named
// "arrow_schema", "arrow_array" and "arrow_array_stream", move them out and
// call their release callbacks when they are done, from any thread.
//
// An exported array points into its owner's memory, without a copy, and
// holds one reference to the owner until the consumer has released the
// array and every child moved out of it; the last release takes the
// interpreter lock to drop that reference.
#ifndef WIRELET_ARROW_H
#define WIRELET_ARROW_H

#include <Python.h>

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    // Array type description
    const char *format;
    const char *name;
    const char *metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema **children;
    struct ArrowSchema *dictionary;

    // Release callback
    void (*release)(struct ArrowSchema *);
    // Opaque producer-specific data
    void *private_data;
};

struct ArrowArray {
    // Array data description
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void **buffers;
    struct ArrowArray **children;
    struct ArrowArray *dictionary;

    // Release callback
    void (*release)(struct ArrowArray *);
    // Opaque producer-specific data
    void *private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    // Callback to get the stream type
    // (will be the same for all arrays in the stream).
    //
    // Return value: 0 if successful, an `errno`-compatible error code otherwise.
    //
    // If successful, the ArrowSchema must be released independently from the stream.
    int (*get_schema)(struct ArrowArrayStream *, struct ArrowSchema *out);

    // Callback to get the next array
    // (if no error and the array is released, the stream has ended)
    //
    // Return value: 0 if successful, an `errno`-compatible error code otherwise.
    //
    // If successful, the ArrowArray must be released independently from the stream.
    int (*get_next)(struct ArrowArrayStream *, struct ArrowArray *out);

    // Callback to get optional detailed error information.
    // This must only be called if the last stream operation failed
    // with a non-0 return code.
    //
    // Return value: pointer to a null-terminated character array describing
    // the last error, or NULL if no description is available.
    //
    // The returned pointer is only valid until the next operation on this stream
    // (including release).
    const char *(*get_last_error)(struct ArrowArrayStream *);

    // Release callback: release the stream's own resources.
    // Note that arrays returned by `get_next` must be individually released.
    void (*release)(struct ArrowArrayStream *);

    // Opaque producer-specific data
    void *private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

// The columns of a batch of packets, as a struct array of four fields:
// ts (timestamp, nanoseconds, UTC), caplen and len (uint32), and data
// (binary: int32 offsets, or int64 ones when wide). Every pointer is valid
// for the lifetime of the owner given with it; none is null.
struct ArrowColumns {
    int64_t length;              // packets
    const int64_t *ts;           // nanoseconds since the Epoch
    const uint8_t *ts_valid;     // validity bitmap of ts, or null when none is null
    int64_t ts_nulls;            // the nulls it marks
    const uint32_t *caplen;
    const uint32_t *len;
    const void *offsets;         // length + 1 of them
    bool wide;                   // offsets are int64_t rather than int32_t
    const uint8_t *data;
};

// Fills *out with the schema of such columns. Returns 0, or ENOMEM. Needs
// no interpreter lock.
int arrow_fill_schema(ArrowSchema *out, bool wide);

// Fills *out with the columns, without copying them, keeping a reference to
// owner until the array and its children are all released. Returns 0, or
// ENOMEM. Called with the interpreter lock held.
int arrow_fill_array(ArrowArray *out, PyObject *owner, const ArrowColumns &columns);

// New reference to an "arrow_schema" capsule, or null with an exception set.
PyObject *arrow_schema_capsule(bool wide);

// New reference to the pair (schema capsule, "arrow_array" capsule) of the
// columns, or null with an exception set.
PyObject *arrow_array_capsules(PyObject *owner, const ArrowColumns &columns);

// New reference to an "arrow_array_stream" capsule that owns *stream (moved
// out of it), or null with an exception set and *stream left as it was.
PyObject *arrow_stream_capsule(ArrowArrayStream *stream);

// Parses the optional requested_schema argument of the capsule methods,
// positional or by keyword, as consumers pass it; it is accepted and not
// used (the interface lets a producer keep its own schema). 0, or -1 with
// TypeError set.
int arrow_requested_schema(const char *method, PyObject *args, PyObject *kwargs);

// Whether the interpreter can still be entered from a release callback: not
// once it is finalising, when PyGILState_Ensure would never return.
bool arrow_can_enter_interpreter();

#endif
