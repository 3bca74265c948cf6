// Batch: packets as columns, the builder that fills them, and the views and
// Arrow exports of the columns.
#include "batch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "pkthdr.h"
#include "pyglue.h"

// What an empty column points at: views and exports never see a null
// pointer, and an empty batch's one offset is 0.
alignas(64) static const int64_t empty_column[1] = {0};

static const void *or_empty(const void *column)
{
    return column != nullptr ? column : empty_column;
}

// ---------------------------------------------------------------------------
// Blocks of packet data.
//
// A batch of a few thousand packets holds megabytes of them. malloc() maps
// such a block fresh from the kernel each time, and faulting its pages in
// one at a time costs about as much as reading the packets. So a block this
// large is mapped by the module itself, in huge pages where the kernel has
// them (one fault per 2 MiB), grown and shrunk in place by mremap(); and
// the last blocks that batches let go of are kept for the next batches,
// which then fault nothing. A block is never reused while its batch is
// alive, and so while any view or export of it is.

static constexpr int64_t MAPPED = 2 << 20;
static constexpr int64_t PAGE = 4096;

static int64_t round_up(int64_t n, int64_t unit)
{
    return (n + unit - 1) / unit * unit;
}

// The size of a block that holds wanted bytes.
static int64_t block_size(const BatchColumns &c, int64_t wanted)
{
    if (wanted >= MAPPED)
        return round_up(wanted, MAPPED);
    if (c.data_mapped && wanted > PAGE)
        return round_up(wanted, PAGE);
    return wanted > 0 ? wanted : 1;
}

// Gives the block at least wanted bytes, or fewer when shrinking, keeping
// the used ones; false, with the block as it was, when memory ran out.
static bool resize_data(BatchColumns &c, int64_t wanted)
{
    void *block;
    int64_t capacity = block_size(c, wanted);
    if (wanted >= MAPPED || (c.data_mapped && wanted > PAGE)) {
        if (c.data_mapped) {
            block = mremap(c.data, static_cast<size_t>(c.data_capacity), static_cast<size_t>(capacity), MREMAP_MAYMOVE);
        } else {
            block = mmap(nullptr, static_cast<size_t>(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                         0);
            if (block != MAP_FAILED && c.data != nullptr) {
                std::memcpy(block, c.data, static_cast<size_t>(c.size));
                std::free(c.data);
            }
        }
        if (block == MAP_FAILED)
            return false;
        madvise(block, static_cast<size_t>(capacity), MADV_HUGEPAGE);
        c.data_mapped = true;
    } else {
        if (c.data_mapped) {
            block = std::malloc(static_cast<size_t>(capacity));
            if (block != nullptr) {
                std::memcpy(block, c.data, static_cast<size_t>(c.size));
                munmap(c.data, static_cast<size_t>(c.data_capacity));
            }
        } else {
            block = std::realloc(c.data, static_cast<size_t>(capacity));
        }
        if (block == nullptr)
            return false;
        c.data_mapped = false;
    }
    c.data = static_cast<unsigned char *>(block);
    c.data_capacity = capacity;
    return true;
}

// The blocks kept, with the interpreter lock held (and spares_mutex in the
// free-threaded build): as many as a reader needs beside the batch its
// consumer still holds, each of a size that batches of a few thousand
// packets take (at most 16 MiB kept in all).
static BatchColumns spares[2];
static int spare_count = 0;
static ObjectMutex spares_mutex;
static constexpr int64_t SPARE_MAX = 8 << 20;

void free_columns(BatchColumns &c)
{
    std::free(c.ts);
    std::free(c.caplen);
    std::free(c.len);
    std::free(c.offsets);
    std::free(c.ts_valid);
    std::free(c.odd);
    bool kept = false;
    if (c.data_mapped && c.data_capacity >= MAPPED && c.data_capacity <= SPARE_MAX && holds_lock()) {
        ObjectLock lock(spares_mutex);
        if (spare_count < 2) {
            BatchColumns &spare = spares[spare_count++];
            spare.data = c.data;
            spare.data_capacity = c.data_capacity;
            spare.data_mapped = true;
            kept = true;
        }
    }
    if (!kept && c.data_mapped)
        munmap(c.data, static_cast<size_t>(c.data_capacity));
    else if (!kept)
        std::free(c.data);
    c = BatchColumns{};
}

// ---------------------------------------------------------------------------
// The builder.

// The first growth makes room for the packets hinted at, up to 4096, and
// for their bytes with an eighth to spare; a batch of more grows by
// doubling.
BatchBuilder::BatchBuilder(int64_t hint, int64_t packet_bytes, unsigned char form)
    : hint_(hint < 1 ? 1 : hint < 4096 ? hint : 4096),
      first_data_(hint_ * (packet_bytes > 0 ? packet_bytes + packet_bytes / 8 : 64) + SLACK),
      frac_limit_((form & TS_NANO) != 0 ? 1000000000U : 1000000U), unit_((form & TS_NANO) != 0 ? 1 : 1000)
{
    if (first_data_ >= MAPPED) {
        ObjectLock lock(spares_mutex);
        if (spare_count > 0) {
            BatchColumns &spare = spares[--spare_count];
            c_.data = spare.data;
            c_.data_capacity = spare.data_capacity;
            c_.data_mapped = true;
            spare = BatchColumns{};
        }
    }
}

// Grows an array of count items of size bytes to more items; the new
// pointer, or null with the old one left as it was.
static void *resize(void *array, int64_t items, size_t size)
{
    return std::realloc(array, static_cast<size_t>(items) * size);
}

bool BatchBuilder::grow(uint32_t caplen)
{
    if (c_.count >= capacity_) {
        int64_t wanted = capacity_ > 0 ? 2 * capacity_ : hint_;
        void *ts = resize(c_.ts, wanted, sizeof(int64_t));
        if (ts != nullptr)
            c_.ts = static_cast<int64_t *>(ts);
        void *caplen_column = resize(c_.caplen, wanted, sizeof(uint32_t));
        if (caplen_column != nullptr)
            c_.caplen = static_cast<uint32_t *>(caplen_column);
        void *len = resize(c_.len, wanted, sizeof(uint32_t));
        if (len != nullptr)
            c_.len = static_cast<uint32_t *>(len);
        void *offsets = resize(c_.offsets, wanted + 1, c_.wide ? sizeof(int64_t) : sizeof(int32_t));
        if (offsets != nullptr) {
            if (c_.offsets == nullptr)
                static_cast<int32_t *>(offsets)[0] = 0;
            c_.offsets = offsets;
        }
        void *valid = c_.ts_valid == nullptr ? c_.ts_valid : resize(c_.ts_valid, (wanted + 7) / 8, 1);
        if (valid != nullptr) {
            // The new packets' bits start valid.
            int64_t old = capacity_;
            std::memset(static_cast<unsigned char *>(valid) + (old + 7) / 8, 0xFF, (wanted + 7) / 8 - (old + 7) / 8);
            if (old % 8 != 0)
                static_cast<unsigned char *>(valid)[old / 8] |= static_cast<unsigned char>(0xFF << (old % 8));
            c_.ts_valid = static_cast<unsigned char *>(valid);
        }
        if (ts == nullptr || caplen_column == nullptr || len == nullptr || offsets == nullptr
            || (c_.ts_valid != nullptr && valid == nullptr))
            return false;
        capacity_ = wanted;
    }
    int64_t needed = caplen > SLACK ? caplen : SLACK;
    if (c_.data_capacity - c_.size < needed) {
        int64_t wanted = c_.data_capacity > 0 ? 2 * c_.data_capacity : first_data_;
        if (wanted < c_.size + needed)
            wanted = c_.size + needed;
        wanted = block_size(c_, wanted);
        // Past 2 GiB the offsets are 64 bits wide: narrow ones hold any
        // size the block can reach.
        if (wanted > INT32_MAX && !c_.wide) {
            void *wide = std::malloc(static_cast<size_t>(capacity_ + 1) * sizeof(int64_t));
            if (wide == nullptr)
                return false;
            for (int64_t i = 0; i <= c_.count; ++i)
                static_cast<int64_t *>(wide)[i] = static_cast<int32_t *>(c_.offsets)[i];
            std::free(c_.offsets);
            c_.offsets = wide;
            c_.wide = true;
        }
        if (!resize_data(c_, wanted))
            return false;
    }
    return true;
}

// A timestamp the fast path of append() did not take: kept as it came, and
// in the column as getts_ns() gives it, or null when 64 bits cannot hold
// that.
bool BatchBuilder::note_odd(int64_t sec, int64_t frac)
{
    int64_t i = c_.count;
    if (c_.odd_count == odd_capacity_) {
        int64_t wanted = odd_capacity_ > 0 ? 2 * odd_capacity_ : 16;
        void *odd = resize(c_.odd, wanted, sizeof(OddTime));
        if (odd == nullptr)
            return false;
        c_.odd = static_cast<OddTime *>(odd);
        odd_capacity_ = wanted;
    }
    int64_t ns, part;
    if (__builtin_mul_overflow(sec, 1000000000L, &ns) || __builtin_mul_overflow(frac, unit_, &part)
        || __builtin_add_overflow(ns, part, &ns)) {
        if (c_.ts_valid == nullptr) {
            c_.ts_valid = static_cast<unsigned char *>(std::malloc(static_cast<size_t>((capacity_ + 7) / 8)));
            if (c_.ts_valid == nullptr)
                return false;
            std::memset(c_.ts_valid, 0xFF, static_cast<size_t>((capacity_ + 7) / 8));
        }
        c_.ts_valid[i / 8] &= static_cast<unsigned char>(~(1U << (i % 8)));
        ++c_.ts_nulls;
        ns = 0;
    }
    c_.ts[i] = ns;
    c_.odd[c_.odd_count++] = OddTime{i, sec, frac};
    return true;
}

// Gives memory back that the columns will never use, where that is worth a
// call; keeps the larger block when the allocator would rather not.
template <typename T>
static void shrink(T *&array, int64_t capacity, int64_t used, size_t size)
{
    if (array == nullptr || (capacity - used) * static_cast<int64_t>(size) < 4096)
        return;
    void *smaller = std::realloc(array, static_cast<size_t>(used > 0 ? used : 1) * size);
    if (smaller != nullptr)
        array = static_cast<T *>(smaller);
}

int64_t finish_batch(PyObject *batch, BatchBuilder &b)
{
    BatchColumns &c = b.c_;
    shrink(c.ts, b.capacity_, c.count, sizeof(int64_t));
    shrink(c.caplen, b.capacity_, c.count, sizeof(uint32_t));
    shrink(c.len, b.capacity_, c.count, sizeof(uint32_t));
    shrink(c.offsets, b.capacity_ + 1, c.count + 1, c.wide ? sizeof(int64_t) : sizeof(int32_t));
    // The data block keeps a quarter to spare, which a block kept for the
    // next batches may use; past that it gives the rest back.
    if (c.data_capacity - c.size > std::max<int64_t>(c.size / 4, 4096))
        resize_data(c, c.size);
    // Offsets made wide for a block that grew past 2 GiB are narrowed again
    // when the data fits: the batch's layout depends on its size alone.
    if (c.wide && c.size <= INT32_MAX) {
        for (int64_t i = 0; i <= c.count; ++i)
            static_cast<int32_t *>(c.offsets)[i] = static_cast<int32_t>(static_cast<int64_t *>(c.offsets)[i]);
        c.wide = false;
        if (void *narrow = std::realloc(c.offsets, static_cast<size_t>(c.count + 1) * sizeof(int32_t)))
            c.offsets = narrow;
    }
    BatchObject *obj = reinterpret_cast<BatchObject *>(batch);
    free_columns(obj->columns);
    obj->columns = c;
    c = BatchColumns{};
    b.capacity_ = b.odd_capacity_ = 0;
    return obj->columns.count;
}

// ---------------------------------------------------------------------------
// Headers, pairs and slices.

// The header next() would have given for packet i.
static void header_at(const BatchObject *batch, int64_t i, pcap_pkthdr *hdr)
{
    const BatchColumns &c = batch->columns;
    hdr->caplen = c.caplen[i];
    hdr->len = c.len[i];
    int64_t low = 0, high = c.odd_count;
    while (low < high) {
        int64_t mid = (low + high) / 2;
        if (c.odd[mid].index < i)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < c.odd_count && c.odd[low].index == i) {
        hdr->ts.tv_sec = c.odd[low].sec;
        hdr->ts.tv_usec = c.odd[low].frac;
        return;
    }
    int64_t ns = c.ts[i];
    int64_t sec = ns / 1000000000L, rest = ns % 1000000000L;
    if (rest < 0) {
        rest += 1000000000L;
        sec -= 1;
    }
    hdr->ts.tv_sec = sec;
    hdr->ts.tv_usec = (batch->form & TS_NANO) != 0 ? rest : rest / 1000;
}

PyObject *new_batch(unsigned char form)
{
    if (ready_type(&Batch_type) < 0)
        return nullptr;
    BatchObject *batch = PyObject_New(BatchObject, &Batch_type);
    if (batch == nullptr)
        return nullptr;
    new (&batch->columns) BatchColumns{};
    batch->form = form;
    return reinterpret_cast<PyObject *>(batch);
}

PyObject *batch_slice(PyObject *self, int64_t start, int64_t stop)
{
    const BatchObject *batch = reinterpret_cast<BatchObject *>(self);
    Ref part = Ref::steal(new_batch(batch->form));
    if (!part)
        return nullptr;
    BatchBuilder builder(stop - start, 0, batch->form);
    for (int64_t i = start; i < stop; ++i) {
        pcap_pkthdr hdr;
        header_at(batch, i, &hdr);
        if (!builder.reserve() || !builder.append(&hdr, batch->columns.data + batch_offset(batch->columns, i)))
            return PyErr_NoMemory();
    }
    finish_batch(part.get(), builder);
    return part.release();
}

static void batch_dealloc(PyObject *self)
{
    free_columns(reinterpret_cast<BatchObject *>(self)->columns);
    PyObject_Free(self);
}

static Py_ssize_t batch_length_slot(PyObject *self)
{
    return static_cast<Py_ssize_t>(reinterpret_cast<BatchObject *>(self)->columns.count);
}

// batch[i]: the pair (Pkthdr, bytes) next() would have given, made anew.
static PyObject *batch_item(PyObject *self, Py_ssize_t i)
{
    const BatchObject *batch = reinterpret_cast<BatchObject *>(self);
    const BatchColumns &c = batch->columns;
    if (i < 0 || i >= c.count) {
        PyErr_SetString(PyExc_IndexError, "batch index out of range");
        return nullptr;
    }
    pcap_pkthdr hdr;
    header_at(batch, i, &hdr);
    Ref header = Ref::steal(new_pkthdr(&hdr, batch->form));
    if (!header)
        return nullptr;
    Ref bytes = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(c.data) + batch_offset(c, i), hdr.caplen));
    if (!bytes)
        return nullptr;
    return PyTuple_Pack(2, header.get(), bytes.get());
}

// ---------------------------------------------------------------------------
// Column views: a memoryview over an exporter that holds the Batch.

struct ColumnObject {
    PyObject_HEAD
    PyObject *batch;       // owned: keeps the memory alive
    const void *buf;
    Py_ssize_t items;
    Py_ssize_t itemsize;
    const char *format;
};

static int column_getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "the columns of a batch are read-only");
        return -1;
    }
    ColumnObject *column = reinterpret_cast<ColumnObject *>(self);
    view->obj = Py_NewRef(self);
    view->buf = const_cast<void *>(column->buf);
    view->len = column->items * column->itemsize;
    view->readonly = 1;
    view->itemsize = column->itemsize;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char *>(column->format) : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &column->items : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &column->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

static void column_dealloc(PyObject *self)
{
    Py_DECREF(reinterpret_cast<ColumnObject *>(self)->batch);
    PyObject_Free(self);
}

static PyBufferProcs column_as_buffer = {
    .bf_getbuffer = column_getbuffer,
    .bf_releasebuffer = nullptr,
};

static PyTypeObject Column_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "BatchColumn",
    .tp_basicsize = sizeof(ColumnObject),
    .tp_itemsize = 0,
    .tp_dealloc = column_dealloc,
    .tp_as_buffer = &column_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "one column of a batch of packets, as a buffer",
};

// A new memoryview of items of the given size and struct format.
static PyObject *column_view(PyObject *batch, const void *buf, int64_t items, Py_ssize_t itemsize,
                             const char *format)
{
    if (ready_type(&Column_type) < 0)
        return nullptr;
    ColumnObject *column = PyObject_New(ColumnObject, &Column_type);
    if (column == nullptr)
        return nullptr;
    column->batch = Py_NewRef(batch);
    column->buf = or_empty(buf);
    column->items = static_cast<Py_ssize_t>(items);
    column->itemsize = itemsize;
    column->format = format;
    Ref exporter = Ref::steal(reinterpret_cast<PyObject *>(column));
    return PyMemoryView_FromObject(exporter.get());
}

static const BatchColumns &columns_of(PyObject *self)
{
    return reinterpret_cast<BatchObject *>(self)->columns;
}

static PyObject *batch_get_ts(PyObject *self, void *)
{
    return column_view(self, columns_of(self).ts, columns_of(self).count, 8, "q");
}

static PyObject *batch_get_caplen(PyObject *self, void *)
{
    return column_view(self, columns_of(self).caplen, columns_of(self).count, 4, "I");
}

static PyObject *batch_get_len(PyObject *self, void *)
{
    return column_view(self, columns_of(self).len, columns_of(self).count, 4, "I");
}

static PyObject *batch_get_data(PyObject *self, void *)
{
    return column_view(self, columns_of(self).data, columns_of(self).size, 1, "B");
}

static PyObject *batch_get_offsets(PyObject *self, void *)
{
    const BatchColumns &c = columns_of(self);
    return c.wide ? column_view(self, c.offsets, c.count + 1, 8, "q") : column_view(self, c.offsets, c.count + 1, 4, "i");
}

// ---------------------------------------------------------------------------
// Arrow.

ArrowColumns batch_arrow_columns(PyObject *self)
{
    const BatchColumns &c = columns_of(self);
    return ArrowColumns{c.count,
                        static_cast<const int64_t *>(or_empty(c.ts)),
                        c.ts_valid,
                        c.ts_nulls,
                        static_cast<const uint32_t *>(or_empty(c.caplen)),
                        static_cast<const uint32_t *>(or_empty(c.len)),
                        or_empty(c.offsets),
                        c.wide,
                        static_cast<const uint8_t *>(or_empty(c.data))};
}

PyDoc_STRVAR(arrow_c_schema_doc, "exports the schema of the batch's struct array, as an Arrow PyCapsule");
static PyObject *batch_arrow_c_schema(PyObject *self, PyObject *)
{
    return arrow_schema_capsule(columns_of(self).wide);
}

PyDoc_STRVAR(arrow_c_array_doc, "exports the batch as an Arrow struct array, without a copy, as two PyCapsules");
static PyObject *batch_arrow_c_array(PyObject *self, PyObject *args, PyObject *kwargs)
{
    if (arrow_requested_schema("__arrow_c_array__", args, kwargs) < 0)
        return nullptr;
    return arrow_array_capsules(self, batch_arrow_columns(self));
}

static PyGetSetDef batch_getset[] = {
    {"ts", batch_get_ts, nullptr, "timestamps, int64 nanoseconds since the Epoch", nullptr},
    {"caplen", batch_get_caplen, nullptr, "captured lengths, uint32", nullptr},
    {"len", batch_get_len, nullptr, "lengths on the wire, uint32", nullptr},
    {"data", batch_get_data, nullptr, "the packets' bytes, end to end", nullptr},
    {"offsets", batch_get_offsets, nullptr, "where each packet's bytes begin in data, and the end: int32 or int64",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef batch_methods[] = {
    {"__arrow_c_schema__", batch_arrow_c_schema, METH_NOARGS, arrow_c_schema_doc},
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_arrow_c_array)),
     METH_VARARGS | METH_KEYWORDS, arrow_c_array_doc},
    {nullptr, nullptr, 0, nullptr},
};

static PySequenceMethods batch_as_sequence = {
    .sq_length = batch_length_slot,
    .sq_item = batch_item,
};

PyTypeObject Batch_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Batch",
    .tp_basicsize = sizeof(BatchObject),
    .tp_itemsize = 0,
    .tp_dealloc = batch_dealloc,
    .tp_getattr = wirelet_getattr,
    .tp_as_sequence = &batch_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "packets read at once, as columns",
    .tp_iter = PySeqIter_New,
    .tp_methods = batch_methods,
    .tp_getset = batch_getset,
};
