// libpcap's filter compiler, run without the interpreter lock, on a stack
// big enough for it.
#include "compiler.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "pyglue.h"
#include "wait.h"

// pcap_compile_nopcap is deprecated since libpcap 1.10 in favour of a dead
// handle, but it is what the BPFProgram constructor is defined by; the
// warning is silenced for this one call only.
static int compile_without_handle(bpf_program &program, const char *expression, int linktype)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return pcap_compile_nopcap(65536, linktype, &program, expression, 0, 0);
#pragma GCC diagnostic pop
}

// ---------------------------------------------------------------------------
// Stack for libpcap's filter compiler.
//
// libpcap 1.10 compiles with recursive walks of the program's flow graph, one
// frame per block on the path (count_stmts and convert_code_r, and in the
// optimiser count_blocks, number_blks_r and find_levels_r), and the blocks
// grow with the expression: "l1&&l1&&..." makes 7.5 blocks per byte for the
// 802.11 radio link types, the most of any primitive and link type, and
// convert_code_r's frame is 192 bytes, so the compiler may need 1450 bytes of
// stack per byte of expression (636 measured for that one). 10,000 times
// "udp and" overflows an 8 MiB stack, and a few hundred bytes the 32 KiB that
// a Python thread may be given. The parser adds nothing: its stack is on the
// heap, and it refuses nesting beyond 10000 levels.

// Per byte of expression. convert_code_r's frame is 150 to 190 bytes with
// other compilers and optimisation levels, and 380 in a libpcap built with the
// address sanitizer: 4096 covers that too.
static constexpr size_t compiler_stack_per_byte = 4096;
// Whatever the length: the parser's initial stack, name lookups through the C
// library, the thread's own start (20 kB measured in all).
static constexpr size_t compiler_stack_base = 256 * 1024;
// Below a stack of our own, so that running off its end faults at once.
static constexpr size_t compiler_stack_guard = 64 * 1024;

// Expressions up to this length compile on the calling thread (when its stack
// has room): the longest take about 20 ms with the optimiser (30 hosts), too
// short to be worth a thread, and the commonest filters cost no more than
// before. Longer ones run on a thread of their own, which the caller can stop
// waiting for.
static constexpr size_t inline_expression_limit = 512;

// How long the caller waits for a compile thread between two looks at the
// signals: Ctrl-C ends a long compile within this.
static constexpr int signal_check_ms = 20;

// Bytes of stack the calling thread has below the current frame, or 0 when
// that cannot be told (a stack that is not the thread's own, as coroutine
// libraries make). The bounds are looked up once per thread: for the main
// thread glibc reads /proc/self/maps to find them, and takes the size from
// RLIMIT_STACK as it is then. The main thread's stack grows on demand up to
// the limit in force when it grows, which the program may lower later, so
// that bound is taken from the current limit on every call.
static size_t stack_room()
{
    thread_local uintptr_t low = 0, high = 0;
    thread_local bool known = false, main_thread = false;
    if (!known) {
        known = true;
        main_thread = syscall(SYS_gettid) == getpid();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr;
            size_t size;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                low = reinterpret_cast<uintptr_t>(addr);
                high = low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    uintptr_t floor = low;
    if (main_thread) {
        rlimit limit;
        if (getrlimit(RLIMIT_STACK, &limit) != 0)
            return 0;
        // The kernel keeps a guard gap below the stack, and the top of the
        // mapping glibc reports is a little above the stack's first page:
        // a page of slack for both.
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (limit.rlim_cur != RLIM_INFINITY) {
            if (limit.rlim_cur <= page || limit.rlim_cur - page >= high)
                return 0;
            uintptr_t allowed = high - (limit.rlim_cur - page);
            if (allowed > floor)
                floor = allowed;
        }
    }
    // The frame itself, not a local's address: the sanitizer may place locals
    // on a heap-allocated fake stack.
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here > floor && here <= high ? here - floor : 0;
}

// ---------------------------------------------------------------------------
// Compiles and their threads.

enum : unsigned {
    job_ended = 1,      // the compile is over; set by its thread
    job_abandoned = 2,  // nobody waits for the result: the reaper frees it
};

struct CompileJob {
    CompileTarget target;
    pcap_t *handle = nullptr;  // compiled against: target.handle, or a dead one of ours
    std::string expression;    // a thread's own copy
    int status = 0;
    bpf_program program{};
    char error[PCAP_ERRBUF_SIZE] = "";
    std::atomic<unsigned> flags{0};
    Wake done;                 // signalled by the thread when the compile is over
    // The thread and its stack; both are the waiter's until it gives the
    // compile up, then the reaper's.
    pthread_t thread{};
    void *stack = nullptr;
    size_t stack_size = 0;
    CompileJob *next = nullptr;   // in abandoned_jobs
};

// Compiles given up on, until their threads are joined. A plain pointer, so
// that no static destructor frees anything a running compile still uses;
// guarded by abandoned_mutex in the free-threaded build, which is never
// held while anything else runs.
static CompileJob *abandoned_jobs = nullptr;
static ObjectMutex abandoned_mutex;

static void run_compile(CompileJob &job, const char *expression)
{
    if (job.target.nopcap) {
        job.status = compile_without_handle(job.program, expression, job.target.linktype);
        return;
    }
    job.status = pcap_compile(job.handle, &job.program, expression, job.target.optimize, job.target.netmask);
    // Copied here: once the compile ends, the handle may be closed or used
    // by another operation.
    if (job.status != 0)
        std::snprintf(job.error, sizeof job.error, "%s", pcap_geterr(job.handle));
}

// Frees what a compile nobody waits for made: its program and its dead handle.
static void discard_results(CompileJob &job)
{
    if (job.status == 0)
        pcap_freecode(&job.program);
    if (job.handle != job.target.handle && job.handle != nullptr)
        pcap_close(job.handle);
    job.handle = nullptr;
}

static int reap_pending(void *)
{
    reap_compiles();
    return 0;
}

// Runs without the interpreter lock: it touches nothing of Python's but the
// pending call, and never closes the handle it compiled for.
static void *compile_thread(void *arg)
{
    auto *job = static_cast<CompileJob *>(arg);
    run_compile(*job, job->expression.c_str());
    unsigned before = job->flags.fetch_or(job_ended, std::memory_order_acq_rel);
    job->done.signal();
    // Nobody waits: the owner of the handle learns of the end soon. Should
    // the interpreter's queue be full, the next compile or the next call on
    // the handle reaps it instead.
    if (before & job_abandoned)
        Py_AddPendingCall(reap_pending, nullptr);
    return nullptr;
}

void reap_compiles()
{
    assert_lock_held();
    // Taken off the list first: telling an owner can run Python code.
    CompileJob *ended = nullptr;
    {
        ObjectLock lock(abandoned_mutex);
        for (CompileJob **link = &abandoned_jobs; *link != nullptr;) {
            CompileJob *job = *link;
            if ((job->flags.load(std::memory_order_acquire) & job_ended)
                && pthread_tryjoin_np(job->thread, nullptr) == 0) {
                *link = job->next;
                job->next = ended;
                ended = job;
            } else {
                link = &job->next;
            }
        }
    }
    while (ended != nullptr) {
        CompileJob *job = ended;
        ended = job->next;
        discard_results(*job);
        if (job->target.abandoned_end != nullptr)
            job->target.abandoned_end(job->target.arg);
        munmap(job->stack, job->stack_size);
        delete job;
    }
}

// In a child process the compile threads do not exist: what they had is
// left as it is, and never joined.
static void forget_jobs_after_fork()
{
    abandoned_jobs = nullptr;
}

// Starts job's thread on a stack of need bytes of its own. Returns 0 or an
// error number.
static int start_compile_thread(CompileJob &job, size_t need)
{
    // Reserved, not committed: only the pages the compiler touches cost memory.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = compiler_stack_guard + (need + page - 1) / page * page;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (map == MAP_FAILED)
        return ENOMEM;
    if (mprotect(map, compiler_stack_guard, PROT_NONE) != 0) {
        int error = errno;
        munmap(map, size);
        return error;
    }
    // Ends the waiter's poll when the compile is over; without it (no
    // descriptor left) the waiter finds out at its next step.
    job.done.open();
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        error = pthread_attr_setstack(&attr, static_cast<char *>(map) + compiler_stack_guard,
                                      size - compiler_stack_guard);
        // Signals go to the interpreter's threads, never to the compile.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        if (error == 0)
            error = pthread_create(&job.thread, &attr, compile_thread, &job);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (error != 0) {
        munmap(map, size);
        return error;
    }
    job.stack = map;
    job.stack_size = size;
    return 0;
}

// Waits for job's thread to end, without the interpreter lock, and runs the
// signal handlers at least every signal_check_ms meanwhile (a signal for the
// process need not interrupt this thread's wait). Returns false when a
// handler raised: the compile is then abandoned.
static bool wait_for_compile(CompileJob &job)
{
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, forget_jobs_after_fork) == 0;
    (void)fork_handler;
    while (!(job.flags.load(std::memory_order_acquire) & job_ended)) {
        Polled polled = poll_once(job.done.fd(), POLLIN, -1, signal_check_ms);
        if (polled == Polled::timed_out && !serve_signals())
            polled = Polled::raised;
        if (polled == Polled::raised) {
            // Joined and freed later, also when it has just ended, so that
            // the thread never holds up the exception. Its owner knows of
            // it, and it is on the list, before the thread can see it given
            // up and ask for the reaper.
            if (job.target.abandoned != nullptr)
                job.target.abandoned(job.target.arg, &job);
            {
                ObjectLock lock(abandoned_mutex);
                job.next = abandoned_jobs;
                abandoned_jobs = &job;
            }
            job.flags.fetch_or(job_abandoned, std::memory_order_acq_rel);
            return false;
        }
    }
    Py_BEGIN_ALLOW_THREADS
    pthread_join(job.thread, nullptr);
    Py_END_ALLOW_THREADS
    munmap(job.stack, job.stack_size);
    return true;
}

Compiled compile_filter(const CompileTarget &target, const char *expression, bpf_program &program,
                        char (&error)[PCAP_ERRBUF_SIZE], CompileJob **running)
{
    *running = nullptr;
    size_t length = std::strlen(expression);
    if (length > SIZE_MAX / 2 / compiler_stack_per_byte) {  // no size below can overflow
        PyErr_NoMemory();
        return Compiled::raised;
    }
    pcap_t *handle = target.handle;
    if (handle == nullptr && !target.nopcap) {
        handle = pcap_open_dead(target.linktype, target.snaplen);
        if (handle == nullptr) {
            // libpcap gives no reason; in practice it ran out of memory.
            std::snprintf(error, sizeof error, "%s", "Couldn't create a pcap handle to compile the filter with");
            return Compiled::refused;
        }
    }
    size_t need = compiler_stack_base + length * compiler_stack_per_byte;
    reap_compiles();
    if (length <= inline_expression_limit && stack_room() >= need) {
        CompileJob local{target, handle};
        Py_BEGIN_ALLOW_THREADS
        run_compile(local, expression);
        Py_END_ALLOW_THREADS
        if (handle != target.handle)
            pcap_close(handle);
        if (local.status != 0) {
            std::memcpy(error, local.error, sizeof error);
            return Compiled::refused;
        }
        program = local.program;
        return Compiled::program;
    }
    CompileJob *job = new (std::nothrow) CompileJob{target, handle};
    int started = ENOMEM;
    if (job != nullptr) {
        try {
            job->expression = expression;
            started = start_compile_thread(*job, need);
        } catch (const std::bad_alloc &) {
        }
    }
    if (started != 0) {
        delete job;
        if (handle != target.handle)
            pcap_close(handle);
        if (started == ENOMEM)
            PyErr_NoMemory();
        else
            PyErr_Format(PyExc_MemoryError, "Couldn't start a thread to compile the filter on: %s",
                         std::strerror(started));
        return Compiled::raised;
    }
    if (!wait_for_compile(*job)) {
        // A compile for a handle keeps using it until its end is reaped.
        if (target.handle != nullptr)
            *running = job;
        return Compiled::raised;
    }
    Compiled result = Compiled::program;
    if (job->status == 0) {
        program = job->program;
    } else {
        std::memcpy(error, job->error, sizeof error);
        result = Compiled::refused;
    }
    if (handle != target.handle)
        pcap_close(handle);
    delete job;
    return result;
}

bool compile_ended(const CompileJob *job)
{
    return job->flags.load(std::memory_order_acquire) & job_ended;
}
