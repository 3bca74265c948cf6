// What the module knows of capture files and of the libpcap that reads and
// writes them: the classic format's magic numbers, which libpcap it has
// been checked against, and whether a file can take more records.
#ifndef WIRELET_SAVEFILE_H
#define WIRELET_SAVEFILE_H

#include <Python.h>
#include <pcap/pcap.h>
#include <sys/types.h>

#include <cstdint>

// The magic numbers of libpcap's savefile.c, in the byte order of the
// machine that wrote the file.
constexpr uint32_t magic_micro = 0xA1B2C3D4;      // classic, microseconds
constexpr uint32_t magic_nano = 0xA1B23C4D;       // classic, nanoseconds
constexpr uint32_t magic_kuznetzov = 0xA1B2CD34;  // classic with extra header fields
constexpr uint32_t magic_navtel = 0xA12B3C4D;     // Navtel Communications' variant
constexpr uint32_t pcapng_block_shb = 0x0A0D0D0A; // pcapng section header, either byte order
constexpr uint32_t pcapng_byte_order = 0x1A2B3C4D;

// Whether the libpcap in use is 1.10, whose behaviour the module was
// checked against where it relies on what libpcap does inside.
bool libpcap_1_10();

// Checks the capture file open as fd (read and write) before records are
// appended to it, against ours, the file header this handle would write:
// libpcap 1.10.3's checks and messages about name, then every record
// header, walked without reading the records. A last record cut short (a
// capture killed while it wrote) is cut off the file, since no reader can
// use it and records after it could not be read. Returns 1 with *end set to
// where the next record goes, 0 if the file is empty (the header is to be
// written), or -1 with PcapError set and the file untouched. Gives up the
// interpreter lock while it reads.
int check_append(int fd, const pcap_file_header &ours, const char *name, off_t *end);

#endif
