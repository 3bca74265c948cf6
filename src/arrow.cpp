// The export of a batch's columns through the Arrow C data interface.
#include "arrow.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "ref.h"

namespace {

constexpr int FIELDS = 4;
const char *const FIELD_NAMES[FIELDS] = {"ts", "caplen", "len", "data"};

// One schema export: the struct and its four fields, released together or
// each on its own once a consumer has moved a field out.
struct ExportedSchema {
    // Counts the five release callbacks of one export, the struct's and each field's; whichever
    // call brings it from 1 to 0 deletes the block, so the fields stay valid while any of them is
    // unreleased.
    std::atomic<int> live{FIELDS + 1};
    ArrowSchema fields[FIELDS];
    // The parent's children array lives in the same block as the fields it points to, so it never
    // outlives them.
    ArrowSchema *field_list[FIELDS];
};

// One array export, likewise, with the buffer lists of each array and the
// one reference to the owner of the memory they point into.
struct ExportedArray {
    std::atomic<int> live{FIELDS + 1};
    // One reference for the whole export, taken in arrow_fill_array and dropped by the last
    // release_array.
    PyObject *owner;
    ArrowArray children[FIELDS];
    ArrowArray *child_list[FIELDS];
    const void *struct_buffers[1];
    // Per child: validity, then values or offsets, then data. Only the data child declares three
    // buffers, so the third slot of the others is never read.
    const void *child_buffers[FIELDS][3];
};

void release_schema(ArrowSchema *schema)
{
    ExportedSchema *e = static_cast<ExportedSchema *>(schema->private_data);
    // A field a consumer has moved out has a null release here and is skipped; its own release
    // later does its share of the count.
    for (int64_t i = 0; i < schema->n_children; ++i) {
        ArrowSchema *field = schema->children[i];
        if (field->release != nullptr)
            field->release(field);
    }
    schema->release = nullptr;
    // With every field in place, the four field releases take live from 5 to 1 and this call
    // deletes. With one field moved out, this call leaves 1, and that field's later release
    // deletes.
    if (e->live.fetch_sub(1) == 1)
        delete e;
}

// The owner's reference is dropped with the interpreter lock, which the
// consumer may or may not hold, on whatever thread it releases from.
void release_array(ArrowArray *array)
{
    ExportedArray *e = static_cast<ExportedArray *>(array->private_data);
    for (int64_t i = 0; i < array->n_children; ++i) {
        ArrowArray *child = array->children[i];
        if (child->release != nullptr)
            child->release(child);
    }
    array->release = nullptr;
    if (e->live.fetch_sub(1) != 1)
        return;
    // Once the interpreter is finalising, the owner's reference is left as it is, but the block is
    // still freed.
    if (arrow_can_enter_interpreter()) {
        PyGILState_STATE state = PyGILState_Ensure();
        Py_DECREF(e->owner);
        PyGILState_Release(state);
    }
    delete e;
}

void schema_capsule_free(PyObject *capsule)
{
    auto *schema = static_cast<ArrowSchema *>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr)
        return;
    // A struct the consumer moved out has a null release; the heap struct itself is deleted either
    // way.
    if (schema->release != nullptr)
        schema->release(schema);
    delete schema;
}

void array_capsule_free(PyObject *capsule)
{
    auto *array = static_cast<ArrowArray *>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (array == nullptr)
        return;
    if (array->release != nullptr)
        array->release(array);
    delete array;
}

void stream_capsule_free(PyObject *capsule)
{
    auto *stream = static_cast<ArrowArrayStream *>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr)
        return;
    if (stream->release != nullptr)
        stream->release(stream);
    delete stream;
}

}  // namespace

// Python 3.13 made Py_IsFinalizing public; older versions only have the underscored name.
bool arrow_can_enter_interpreter()
{
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

int arrow_fill_schema(ArrowSchema *out, bool wide)
{
    ExportedSchema *e = new (std::nothrow) ExportedSchema;
    if (e == nullptr)
        return ENOMEM;
    // A timestamp that nanoseconds since the Epoch in 64 bits cannot hold
    // is null; nothing else ever is.
    const char *formats[FIELDS] = {"tsn:UTC", "I", "I", wide ? "Z" : "z"};
    for (int i = 0; i < FIELDS; ++i) {
        // Only ts is nullable, and every field shares the export's release callback and block.
        e->fields[i] = ArrowSchema{formats[i], FIELD_NAMES[i], nullptr, i == 0 ? ARROW_FLAG_NULLABLE : 0, 0, nullptr,
                                   nullptr, release_schema, e};
        e->field_list[i] = &e->fields[i];
    }
    *out = ArrowSchema{"+s", "", nullptr, 0, FIELDS, e->field_list, nullptr, release_schema, e};
    return 0;
}

int arrow_fill_array(ArrowArray *out, PyObject *owner, const ArrowColumns &c)
{
    ExportedArray *e = new (std::nothrow) ExportedArray;
    if (e == nullptr)
        return ENOMEM;
    e->owner = Py_NewRef(owner);
    e->struct_buffers[0] = nullptr;
    // The data child's value buffer is its offsets; its bytes go in the third slot.
    const void *values[FIELDS] = {c.ts, c.caplen, c.len, c.offsets};
    for (int i = 0; i < FIELDS; ++i) {
        e->child_buffers[i][0] = i == 0 ? c.ts_valid : nullptr;
        e->child_buffers[i][1] = values[i];
        e->child_buffers[i][2] = c.data;
        // Only ts reports nulls (c.ts_nulls); the struct itself has one buffer, a null validity
        // bitmap.
        e->children[i] = ArrowArray{c.length, i == 0 ? c.ts_nulls : 0, 0, i == 3 ? 3 : 2, 0, e->child_buffers[i],
                                    nullptr, nullptr, release_array, e};
        e->child_list[i] = &e->children[i];
    }
    *out = ArrowArray{c.length, 0, 0, 1, FIELDS, e->struct_buffers, e->child_list, nullptr, release_array, e};
    return 0;
}

PyObject *arrow_schema_capsule(bool wide)
{
    ArrowSchema *schema = new (std::nothrow) ArrowSchema;
    // A failed fill has allocated nothing, so the bare struct is deleted without a release.
    if (schema == nullptr || arrow_fill_schema(schema, wide) != 0) {
        delete schema;
        return PyErr_NoMemory();
    }
    PyObject *capsule = PyCapsule_New(schema, "arrow_schema", schema_capsule_free);
    if (capsule == nullptr) {
        // The struct is filled by now, so it is released first to free its block.
        schema->release(schema);
        delete schema;
    }
    return capsule;
}

PyObject *arrow_array_capsules(PyObject *owner, const ArrowColumns &columns)
{
    // The schema capsule comes first, so that a failure there allocates no array; Ref drops it on
    // every later failure.
    Ref schema = Ref::steal(arrow_schema_capsule(columns.wide));
    if (!schema)
        return nullptr;
    ArrowArray *array = new (std::nothrow) ArrowArray;
    if (array == nullptr || arrow_fill_array(array, owner, columns) != 0) {
        delete array;
        return PyErr_NoMemory();
    }
    Ref capsule = Ref::steal(PyCapsule_New(array, "arrow_array", array_capsule_free));
    if (!capsule) {
        array->release(array);
        delete array;
        return nullptr;
    }
    // PyTuple_Pack takes its own references. If it fails, the capsules' destructors release both
    // exports.
    return PyTuple_Pack(2, schema.get(), capsule.get());
}

PyObject *arrow_stream_capsule(ArrowArrayStream *stream)
{
    ArrowArrayStream *owned = new (std::nothrow) ArrowArrayStream;
    if (owned == nullptr)
        return PyErr_NoMemory();
    *owned = *stream;
    PyObject *capsule = PyCapsule_New(owned, "arrow_array_stream", stream_capsule_free);
    if (capsule == nullptr) {
        delete owned;
        return nullptr;
    }
    // The caller's copy gives up ownership only once the capsule exists, so on failure it can
    // still release its own stream.
    stream->release = nullptr;
    return capsule;
}

int arrow_requested_schema(const char *method, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"requested_schema", nullptr};
    char format[64];
    // For example "|O:__arrow_c_stream__": one optional object, with the method named in argument
    // errors.
    PyOS_snprintf(format, sizeof format, "|O:%s", method);
    PyObject *requested = Py_None;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &requested) ? 0 : -1;
}
