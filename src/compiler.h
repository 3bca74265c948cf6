// libpcap's filter compiler, run without the interpreter lock.
//
// libpcap's optimiser is roughly cubic in the number of primitives: a filter
// of a few hundred hosts compiles for seconds, of a few thousand for minutes.
// The compile therefore runs without the interpreter lock, so other threads
// go on, and a long one runs on a thread of its own while the caller waits
// for it in short steps and serves signals between them: a handler that
// raises (Ctrl-C) ends the wait at once. The compile cannot be stopped; it
// goes on in the background, frees its program when it ends, and keeps using
// the handle it compiles for until then: the handle's owner learns of its end
// through the target's abandoned_end, called with the interpreter lock held
// from reap_compiles(), which a pending call of the interpreter's runs soon
// after the compile ends. libpcap has been safe to compile on several
// threads at once since 1.8.
//
// The compiler also recurses once per block of the program, so a compile that
// needs more stack than the calling thread has left runs on a thread of its
// own, with a stack big enough for it.
//
// Contract: compile_filter(), compile_ended() and reap_compiles() are called
// with the interpreter lock held.
#ifndef WIRELET_COMPILER_H
#define WIRELET_COMPILER_H

#include <Python.h>
#include <pcap/pcap.h>

// A compile that may outlive the call that started it.
struct CompileJob;

// What to compile for.
struct CompileTarget {
    pcap_t *handle;        // a Reader's handle, not owned; or null for a dead
                           // handle of linktype and snaplen that the compile makes
    int linktype;
    int snaplen;
    int optimize;
    bpf_u_int32 netmask;
    bool nopcap = false;   // pcap_compile_nopcap(65536, linktype, ...): no handle, no diagnostic
    // For a compile on handle that its caller gives up on: abandoned is
    // called as the caller gives it up (before compile_filter returns), and
    // abandoned_end once it has ended and no longer uses the handle; both
    // with the lock held, on whatever thread.
    void (*abandoned)(void *arg, CompileJob *job) = nullptr;
    void (*abandoned_end)(void *arg) = nullptr;
    void *arg = nullptr;
};

enum class Compiled {
    program,  // program holds the compiled filter, owned by the caller
    refused,  // libpcap refused the expression: error holds its text ("" for nopcap)
    raised,   // a Python exception is set (a signal handler raised, memory ran out)
};

// Compiles expression for target. On Compiled::raised with a compile still
// running on target.handle, *running is that compile (else null): it uses
// the handle until target.abandoned_end is called.
Compiled compile_filter(const CompileTarget &target, const char *expression, bpf_program &program,
                        char (&error)[PCAP_ERRBUF_SIZE], CompileJob **running);

// Whether a compile left running has ended; reap_compiles() then tells its
// owner.
bool compile_ended(const CompileJob *job);

// Tells the owners of the compiles given up on that have ended, and frees
// those compiles and their threads.
void reap_compiles();

#endif
