// Batch: packets read at once, kept as columns in memory of the Batch's own,
// the layout of Arrow's arrays: timestamps as int64 nanoseconds since the
// Epoch, captured and wire lengths as uint32, and the bytes of all packets
// end to end with n + 1 offsets into them (int32, or int64 past 2 GiB).
//
// The memory never changes once the Batch is made, and is freed only with
// it. Python sees it through column views (memoryviews over an exporter
// that holds the Batch) and through Arrow exports (which hold the Batch
// until released): each keeps the Batch, and so its memory, alive.
//
// Neither the Batch nor a column exporter takes part in the cyclic
// collector: a Batch holds no Python object, and an exporter only its
// Batch, so no cycle can pass through either.
//
// A BatchBuilder fills the columns as a read hands packets over; it touches
// no Python object, so a read that gives up the interpreter lock can fill
// it. The Batch then takes its memory over.
#ifndef WIRELET_BATCH_H
#define WIRELET_BATCH_H

#include <Python.h>
#include <pcap/pcap.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "arrow.h"
#include "ref.h"

// A packet whose timestamp the ts column does not give back exactly: a
// fraction past its unit's second, or nanoseconds past 64 bits (that ts is
// then null). Its header's own fields are kept, for the pair.
struct OddTime {
    int64_t index;
    int64_t sec;
    int64_t frac;
};

struct BatchColumns {
    int64_t count = 0;              // packets
    int64_t *ts = nullptr;          // nanoseconds since the Epoch, as Pkthdr.getts_ns()
    uint32_t *caplen = nullptr;
    uint32_t *len = nullptr;
    void *offsets = nullptr;        // count + 1 of them; int32_t, or int64_t when wide
    unsigned char *data = nullptr;  // the packets' bytes, end to end
    int64_t size = 0;               // bytes in data
    int64_t data_capacity = 0;      // bytes its block holds
    bool data_mapped = false;       // the block is mapped from the kernel, not malloc()ed
    bool wide = false;
    unsigned char *ts_valid = nullptr;  // validity bitmap of ts; null when none is null
    int64_t ts_nulls = 0;
    OddTime *odd = nullptr;         // in index order
    int64_t odd_count = 0;
};

// Frees what the columns own and empties them; a block of packet data
// large enough to be worth it is kept for the next builder.
void free_columns(BatchColumns &c);

struct BatchObject {
    PyObject_HEAD
    BatchColumns columns;  // owned; never changed after the Batch is made
    unsigned char form;    // how its headers' timestamps read (TS_ in pkthdr.h)
};

extern PyTypeObject Batch_type;

class BatchBuilder {
public:
    // Room for hint packets at first, of about packet_bytes each when that
    // is known (else 0); form as the handle's headers read. Made with the
    // interpreter lock held: it may take a block another batch left.
    BatchBuilder(int64_t hint, int64_t packet_bytes, unsigned char form);
    ~BatchBuilder() { free_columns(c_); }
    BatchBuilder(const BatchBuilder &) = delete;
    BatchBuilder &operator=(const BatchBuilder &) = delete;

    // Makes room for one more packet of up to libpcap's largest snapshot
    // length, before it is read: a packet taken from libpcap is never lost
    // for want of memory. False when memory ran out.
    bool reserve()
    {
        return (c_.count < capacity_ && c_.data_capacity - c_.size >= SLACK) || grow(0);
    }

    // Appends one packet. False when memory ran out for a packet larger
    // than reserve() made room for.
    bool append(const pcap_pkthdr *hdr, const u_char *bytes)
    {
        int64_t i = c_.count;
        uint32_t caplen = hdr->caplen;
        if ((c_.count >= capacity_ || caplen > c_.data_capacity - c_.size) && !grow(caplen))
            return false;
        int64_t sec = hdr->ts.tv_sec, frac = hdr->ts.tv_usec, ns, part;
        if (static_cast<uint64_t>(frac) < frac_limit_ && !__builtin_mul_overflow(sec, 1000000000L, &ns)
            && !__builtin_mul_overflow(frac, unit_, &part) && !__builtin_add_overflow(ns, part, &ns))
            c_.ts[i] = ns;
        else if (!note_odd(sec, frac))
            return false;
        c_.caplen[i] = caplen;
        c_.len[i] = hdr->len;
        std::memcpy(c_.data + c_.size, bytes, caplen);
        c_.size += caplen;
        if (c_.wide)
            static_cast<int64_t *>(c_.offsets)[i + 1] = c_.size;
        else
            static_cast<int32_t *>(c_.offsets)[i + 1] = static_cast<int32_t>(c_.size);
        c_.count = i + 1;
        return true;
    }

    int64_t count() const { return c_.count; }
    int64_t size() const { return c_.size; }

    // libpcap's largest snapshot length (MAXIMUM_SNAPLEN).
    static constexpr int64_t SLACK = 262144;

private:
    friend int64_t finish_batch(PyObject *batch, BatchBuilder &builder);
    bool grow(uint32_t caplen);
    bool note_odd(int64_t sec, int64_t frac);

    BatchColumns c_;
    int64_t capacity_ = 0;       // packets the per-packet columns hold
    int64_t odd_capacity_ = 0;
    int64_t hint_;               // packets to make room for at first
    int64_t first_data_;         // bytes to make room for at first
    uint64_t frac_limit_;        // a second in the fraction's unit
    int64_t unit_;               // nanoseconds in that unit
};

// New reference to an empty Batch whose headers read as form says, or null
// with an exception set. Made before a read, so that a read cut short by an
// exception needs no allocation to keep its packets.
PyObject *new_batch(unsigned char form);

// Moves what builder holds into batch (new, from new_batch), shrinking it
// to size; the builder is left empty. Never fails and sets no exception:
// returns the count of packets.
int64_t finish_batch(PyObject *batch, BatchBuilder &builder);

// New reference to a Batch of packets [start, stop) of batch, or null with
// an exception set.
PyObject *batch_slice(PyObject *batch, int64_t start, int64_t stop);

// The columns of a Batch for an Arrow export, which must hold the Batch.
ArrowColumns batch_arrow_columns(PyObject *batch);

inline int64_t batch_length(PyObject *batch)
{
    return reinterpret_cast<BatchObject *>(batch)->columns.count;
}

// The offset of packet i's bytes in data.
inline int64_t batch_offset(const BatchColumns &c, int64_t i)
{
    return c.wide ? static_cast<const int64_t *>(c.offsets)[i] : static_cast<const int32_t *>(c.offsets)[i];
}

#endif
