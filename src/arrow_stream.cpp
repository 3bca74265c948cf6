// A Reader as an Arrow stream of batches.
#include "arrow_stream.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "arrow.h"
#include "batch.h"
#include "handle.h"
#include "reads.h"

namespace {

// What one batch of the stream holds at most: 64 MiB of packet data keeps
// its offsets 32 bits wide, the one schema of the stream.
constexpr int64_t STREAM_PACKETS = 65536;
constexpr int64_t STREAM_BYTES = 64 << 20;

struct StreamState {
    PyObject *reader;      // owned: the stream keeps its Reader alive
    bool ended = false;
    char error[512] = "";  // the text of the last failure
};

// Takes the pending exception as the stream's error text; EIO.
int failed(StreamState *state)
{
#if PY_VERSION_HEX >= 0x030C0000
    Ref value = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *raw_value, *traceback;
    PyErr_Fetch(&type, &raw_value, &traceback);
    PyErr_NormalizeException(&type, &raw_value, &traceback);
    Ref type_ref = Ref::steal(type), traceback_ref = Ref::steal(traceback);
    Ref value = Ref::steal(raw_value);
#endif
    Ref text = Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
    const char *message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    std::snprintf(state->error, sizeof state->error, "%s: %s", value ? Py_TYPE(value.get())->tp_name : "error",
                  message != nullptr ? message : "");
    return EIO;
}

// The next batch into *out, or the end. With the interpreter lock held.
int next_array(StreamState *state, ArrowArray *out)
{
    // A Reader closed meanwhile ends the stream, as it ends an iteration.
    if (reinterpret_cast<ReaderObject *>(state->reader)->pcap == nullptr) {
        state->ended = true;
        return 0;
    }
    Ref batch = Ref::steal(read_batch(state->reader, STREAM_PACKETS, STREAM_BYTES, true));
    if (!batch)
        return failed(state);
    if (batch_length(batch.get()) == 0) {
        state->ended = true;
        return 0;
    }
    ArrowColumns columns = batch_arrow_columns(batch.get());
    if (columns.wide) {
        std::snprintf(state->error, sizeof state->error, "a batch of more than 2 GiB does not fit the stream");
        return EOVERFLOW;
    }
    if (arrow_fill_array(out, batch.get(), columns) != 0) {
        std::snprintf(state->error, sizeof state->error, "out of memory");
        return ENOMEM;
    }
    return 0;
}

int stream_get_schema(ArrowArrayStream *, ArrowSchema *out)
{
    return arrow_fill_schema(out, false);
}

int stream_get_next(ArrowArrayStream *stream, ArrowArray *out)
{
    StreamState *state = static_cast<StreamState *>(stream->private_data);
    out->release = nullptr;
    state->error[0] = '\0';
    if (state->ended)
        return 0;
    if (!arrow_can_enter_interpreter()) {
        std::snprintf(state->error, sizeof state->error, "the interpreter is shutting down");
        return EIO;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    int status = next_array(state, out);
    PyGILState_Release(gil);
    return status;
}

const char *stream_get_last_error(ArrowArrayStream *stream)
{
    StreamState *state = static_cast<StreamState *>(stream->private_data);
    return state->error[0] != '\0' ? state->error : nullptr;
}

void stream_release(ArrowArrayStream *stream)
{
    StreamState *state = static_cast<StreamState *>(stream->private_data);
    if (arrow_can_enter_interpreter()) {
        PyGILState_STATE gil = PyGILState_Ensure();
        Py_DECREF(state->reader);
        PyGILState_Release(gil);
    }
    delete state;
    stream->release = nullptr;
}

}  // namespace

const char arrow_c_stream_doc[] = "exports the rest of the capture as an Arrow stream of batches, as a PyCapsule";
PyObject *reader_arrow_c_stream(PyObject *self, PyObject *args, PyObject *kwargs)
{
    if (enter(self) == nullptr)
        return nullptr;
    if (arrow_requested_schema("__arrow_c_stream__", args, kwargs) < 0)
        return nullptr;
    StreamState *state = new (std::nothrow) StreamState{Py_NewRef(self)};
    if (state == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    ArrowArrayStream stream{stream_get_schema, stream_get_next, stream_get_last_error, stream_release, state};
    PyObject *capsule = arrow_stream_capsule(&stream);
    if (capsule == nullptr)
        stream.release(&stream);
    return capsule;
}
