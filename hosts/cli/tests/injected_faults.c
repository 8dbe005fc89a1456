/* Preloaded into qvt by its tests (LD_PRELOAD), so that faults a limit of
 * the system gives only now and then come on cue, whoever runs the tests
 * (root, for whom RLIMIT_NPROC never bites, or under a sanitizer):
 *
 *   QVT_FAULT_THREADS_STARTED=N    every thread start after the first N fails
 *   QVT_FAULT_THREAD_EVERY=K       every K-th thread start fails
 *   QVT_FAULT_COMPRESSORS_MADE=N   every deflate compressor after the first N
 *                                  cannot be had (libdeflate's, or zlib's
 *                                  deflateInit_)
 *   QVT_FAULT_STRIP_BOUND=1        a strip's compressed bound is more than any
 *                                  memory holds, so that its buffer cannot be
 *                                  had
 *   QVT_FAULT_KILL_AT_LINK=K       SIGKILL at the K-th call that gives an
 *                                  output its name (linkat, link, rename,
 *                                  renameat2), before it is made: a commit cut
 *                                  where the test chooses
 *   QVT_FAULT_LINK_DELAY_US=T      each of those calls waits T microseconds
 *                                  first, so that two commits overlap
 *   QVT_FAULT_LOG=PATH             one line appended per fault made, so that a
 *                                  test knows the library was in the way
 *
 * A failed thread start returns EAGAIN, as pthread_create does at a process
 * limit.  Each function passes on to the next definition (the C library's,
 * a sanitizer's interceptor, or the compression library) when no fault is
 * due. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

/* More than any allocation can have: past the 47 bits of a user address
 * space, and under the largest request a sanitizer's allocator refuses
 * without ending the process. */
#define UNHOLDABLE_BYTES (((size_t)1) << 50)

static long setting(const char* name) {
    const char* text = getenv(name);
    return text != NULL && *text != '\0' ? strtol(text, NULL, 10) : -1;
}

static void logFault(const char* what) {
    const char* path = getenv("QVT_FAULT_LOG");
    if (path == NULL || *path == '\0') return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const size_t length = strlen(what);
    if (write(fd, what, length) != (ssize_t)length) {
        /* The test then sees fewer faults than it asked for. */
    }
    close(fd);
}

/* The next definition of `name`, looked up once. */
#define NEXT(type, name)                                        \
    static _Atomic(type) next;                                  \
    type found = atomic_load(&next);                            \
    if (found == NULL) {                                        \
        found = (type)dlsym(RTLD_NEXT, name);                   \
        atomic_store(&next, found);                             \
    }

static atomic_long threadStarts;

typedef int (*ThreadStart)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    NEXT(ThreadStart, "pthread_create")
    const long number = atomic_fetch_add(&threadStarts, 1) + 1;
    const long started = setting("QVT_FAULT_THREADS_STARTED");
    const long every = setting("QVT_FAULT_THREAD_EVERY");
    if ((started >= 0 && number > started) || (every > 0 && number % every == 0)) {
        logFault("thread\n");
        return EAGAIN;
    }
    return found(thread, attributes, routine, argument);
}

static atomic_long compressorsMade;

/* True when the compressor asked for now is one to refuse. */
static int refuseCompressor(void) {
    const long made = setting("QVT_FAULT_COMPRESSORS_MADE");
    const long number = atomic_fetch_add(&compressorsMade, 1) + 1;
    if (made < 0 || number <= made) return 0;
    logFault("compressor\n");
    return 1;
}

static int unholdableBound(void) {
    if (setting("QVT_FAULT_STRIP_BOUND") != 1) return 0;
    logFault("bound\n");
    return 1;
}

/* libdeflate's, for a build that compresses with it. */
struct libdeflate_compressor;
typedef struct libdeflate_compressor* (*CompressorMaker)(int);
typedef size_t (*CompressBound)(struct libdeflate_compressor*, size_t);

struct libdeflate_compressor* libdeflate_alloc_compressor(int level) {
    NEXT(CompressorMaker, "libdeflate_alloc_compressor")
    if (refuseCompressor() || found == NULL) return NULL;
    return found(level);
}

size_t libdeflate_zlib_compress_bound(struct libdeflate_compressor* compressor, size_t bytes) {
    NEXT(CompressBound, "libdeflate_zlib_compress_bound")
    if (unholdableBound() || found == NULL) return UNHOLDABLE_BYTES;
    return found(compressor, bytes);
}

/* zlib's, for a build without libdeflate: deflateInit is this function
 * under its macro; libpng starts its streams with deflateInit2_. */
typedef int (*DeflateInit)(z_streamp, int, const char*, int);
typedef uLong (*DeflateBound)(z_streamp, uLong);

int deflateInit_(z_streamp stream, int level, const char* version, int size) {
    NEXT(DeflateInit, "deflateInit_")
    if (refuseCompressor() || found == NULL) return Z_MEM_ERROR;
    return found(stream, level, version, size);
}

uLong deflateBound(z_streamp stream, uLong bytes) {
    NEXT(DeflateBound, "deflateBound")
    if (unholdableBound() || found == NULL) return (uLong)UNHOLDABLE_BYTES;
    return found(stream, bytes);
}

static atomic_long namings;

/* Before each call that names an output: the wait, or the kill when due. */
static void beforeNaming(void) {
    const long number = atomic_fetch_add(&namings, 1) + 1;
    const long delay = setting("QVT_FAULT_LINK_DELAY_US");
    if (delay > 0) usleep((useconds_t)delay);
    if (setting("QVT_FAULT_KILL_AT_LINK") == number) {
        logFault("kill\n");
        raise(SIGKILL);
    }
}

typedef int (*LinkAt)(int, const char*, int, const char*, int);
typedef int (*Link)(const char*, const char*);
typedef int (*Rename)(const char*, const char*);
typedef int (*RenameAt2)(int, const char*, int, const char*, unsigned int);

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    NEXT(LinkAt, "linkat")
    beforeNaming();
    return found(fromFolder, from, toFolder, to, flags);
}

int link(const char* from, const char* to) {
    NEXT(Link, "link")
    beforeNaming();
    return found(from, to);
}

int rename(const char* from, const char* to) {
    NEXT(Rename, "rename")
    beforeNaming();
    return found(from, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    NEXT(RenameAt2, "renameat2")
    beforeNaming();
    return found(fromFolder, from, toFolder, to, flags);
}
