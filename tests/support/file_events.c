/* A change to a file in the middle of a read, on cue: preloaded (LD_PRELOAD)
 * into any process that reads QVT files (qvt, octave-cli, python3), it does
 * one event to a file at a positioned read of that file: after the N-th
 * read, inside that read, before the data go back to the caller, or before
 * the first read from an offset in a window.  A reader that compares the
 * file's state after its reads must then report the file changed.
 *
 *   QVT_EVENT_FILE=PATH        the file (its device and inode at the first
 *                              read of any file once the name is there)
 *   QVT_EVENT=KIND[:SERIAL]    what is done to it:
 *                                chmod     its mode bits toggled (group read)
 *                                touch     its mtime set to now (touch -m)
 *                                append    a byte written past its end
 *                                rewrite   its last byte rewritten in place,
 *                                          changed, and its mtime set back to
 *                                          what it was (cp -p, rsync -t
 *                                          --inplace): the same size and mtime
 *                                rewrite_now  the same rewrite, its mtime left
 *                                          at the write's (a plain write in
 *                                          place): the same size
 *                                rename    a copy of it renamed over it
 *                                truncate  cut to half its size
 *                                none      nothing: the reads are only counted
 *                              SERIAL, any text, tells one event from the next
 *                              in a process that makes many (below)
 *   QVT_EVENT_AFTER_READ=N     the event comes after the N-th read (from 1)
 *   QVT_EVENT_FROM=OFFSET      or, with no QVT_EVENT_AFTER_READ, the event
 *   QVT_EVENT_BEFORE=END       comes before the first read at an offset of at
 *                              least OFFSET (0 if unset) and below END (no end
 *                              if unset), before its data are read
 *   QVT_EVENT_LOG=PATH         one line appended per read of the file
 *                              ("read OFFSET BYTES") and one for the event
 *                              ("event KIND", or "event-failed KIND", with
 *                              KIND as QVT_EVENT has it, serial and all), so
 *                              that a test knows how many reads there are and
 *                              that the event was done
 *
 * An empty variable is an unset one.  The settings are read again at every
 * read, so that one long-lived process (an octave-cli or a python3 running
 * case after case) can make an event per case: when QVT_EVENT or
 * QVT_EVENT_FILE is not what it was at the last read, all starts again, the
 * file's identity taken anew, its reads counted from 0 and the event to be
 * done once more.  Setting QVT_EVENT to a new serial before each case (and
 * to none after it) is enough: hosts/mex/tests/octave/file_events_tests.m
 * does so.  A process that sets the variables once, before it starts, counts
 * its reads from its start.
 *
 * The positioned reads are pread, pread64, preadv and preadv64, whoever
 * calls them (the reader reads a file only so; a host that copies a raw
 * plane from the file with pread is counted too).  Reads through stdio
 * (fread) are not seen: glibc makes its own calls inside itself; nor are a
 * memory map's (numpy.memmap): for those, make the event after the open's
 * last read, and the host's checkUnchanged after its use of the map sees it.
 *
 * With a sanitizer's runtime in the process, preload it first or set
 * ASAN_OPTIONS=verify_asan_link_order=0: the library is built without one.
 * A run with QVT_EVENT=none and the log tells how many reads there are.
 * Examples, an Octave session whose readqvk sees its file renamed over after
 * its first read, and a Python one whose qvt.read sees a chmod:
 *
 *   LD_PRELOAD=build/tests/libqvt_file_events.so QVT_EVENT_FILE=/tmp/a.qvt \
 *     QVT_EVENT=rename QVT_EVENT_AFTER_READ=1 octave-cli --eval "readqvk('/tmp/a.qvt')"
 *   LD_PRELOAD=build/tests/libqvt_file_events.so QVT_EVENT_FILE=/tmp/a.qvt \
 *     QVT_EVENT=chmod QVT_EVENT_AFTER_READ=1 python3 -c "import qvt; qvt.read('/tmp/a.qvt')" */
#define _GNU_SOURCE
/* pread and pread64 are each defined here under their own names: the build's
 * 64-bit offsets would make the one the other. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The next definition of `name`, looked up once. */
#define NEXT(type, name)                      \
    static _Atomic(type) next;                \
    type found = atomic_load(&next);          \
    if (found == NULL) {                      \
        found = (type)dlsym(RTLD_NEXT, name); \
        atomic_store(&next, found);           \
    }

/* The longest QVT_EVENT kept, a longer one told from the next by its first
 * bytes only, and the longest kind. */
enum { kEventTextBytes = 256, kKindBytes = 32 };

static void logLine(const char* line) {
    const char* path = getenv("QVT_EVENT_LOG");
    if (path == NULL || *path == '\0') return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const size_t length = strlen(line);
    if (write(fd, line, length) != (ssize_t)length) {
        /* The test then sees fewer lines than there were reads. */
    }
    close(fd);
}

static const char* setting(const char* name) {
    const char* value = getenv(name);
    return value == NULL ? "" : value;
}

/* A count or an offset: decimal digits only; 0 if there are none or other
 * characters, or if it is past the type's range. */
static int parseNumber(const char* text, long long* number) {
    if (*text < '0' || *text > '9') return 0;
    char* end = NULL;
    *number = strtoll(text, &end, 10);
    return *end == '\0' && *number != LLONG_MAX;
}

/* All below is guarded by `lock`: the reader may read from many threads. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* QVT_EVENT and QVT_EVENT_FILE at the last read: another value starts
 * again.  The kind is QVT_EVENT's text before its serial; empty if it does
 * not fit. */
static char armedEvent[kEventTextBytes];
static char armedKind[kKindBytes];
static char armedFile[PATH_MAX];
/* The file's device and inode, taken at the first read of any file after
 * the file is there (a test may make it after the process started): after a
 * rename over it the name is another file's. */
static int targetState; /* 0 not yet, 1 taken, 2 none named */
static dev_t targetDevice;
static ino_t targetInode;
static long long readsOfTarget;
static int eventMade;
/* Set while the event is done, whose own reads are not the caller's. */
static _Thread_local int doingEvent;

static void takeSettings(void) {
    const char* event = setting("QVT_EVENT");
    const char* file = setting("QVT_EVENT_FILE");
    if (strncmp(event, armedEvent, sizeof armedEvent - 1) == 0 && strncmp(file, armedFile, sizeof armedFile - 1) == 0)
        return;
    snprintf(armedEvent, sizeof armedEvent, "%s", event);
    snprintf(armedFile, sizeof armedFile, "%s", file);
    const size_t kindLength = strcspn(event, ":");
    snprintf(armedKind, sizeof armedKind, "%.*s", (int)(kindLength < sizeof armedKind ? kindLength : 0), event);
    targetState = 0;
    readsOfTarget = 0;
    eventMade = 0;
}

static int isTarget(int fd) {
    if (targetState == 0) {
        struct stat named;
        if (*armedFile == '\0') {
            targetState = 2;
            return 0;
        }
        if (stat(armedFile, &named) != 0) return 0;
        targetDevice = named.st_dev;
        targetInode = named.st_ino;
        targetState = 1;
    }
    struct stat status;
    return targetState == 1 && fstat(fd, &status) == 0 && status.st_dev == targetDevice && status.st_ino == targetInode;
}

/* Copies the file to `to`; 0 on success. */
static int copyFile(const char* from, const char* to) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int failed = out < 0;
    char buffer[65536];
    ssize_t got = 0;
    while (!failed && (got = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)got) != got) failed = 1;
    if (got < 0) failed = 1;
    if (out >= 0 && close(out) != 0) failed = 1;
    close(in);
    return failed ? -1 : 0;
}

/* Rewrites the last byte of the file at `path` of `status`, changed, and
 * sets its mtime back if `keepTime`; 0 on success. */
static int rewriteLastByte(const char* path, const struct stat* status, int keepTime) {
    if (status->st_size == 0) return -1;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char last = 0;
    int failed = pread(fd, &last, 1, status->st_size - 1) != 1;
    last = (unsigned char)~last;
    if (!failed) failed = pwrite(fd, &last, 1, status->st_size - 1) != 1;
    const struct timespec times[2] = {{0, UTIME_OMIT}, status->st_mtim};
    if (!failed && keepTime) failed = futimens(fd, times) != 0;
    return close(fd) != 0 || failed ? -1 : 0;
}

/* Does the event to `path`; 0 on success. */
static int doEvent(const char* kind, const char* path) {
    struct stat status;
    if (stat(path, &status) != 0) return -1;
    if (strcmp(kind, "chmod") == 0) return chmod(path, (status.st_mode & 07777) ^ S_IRGRP);
    if (strcmp(kind, "touch") == 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        return utimensat(AT_FDCWD, path, times, 0);
    }
    if (strcmp(kind, "append") == 0) {
        const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return -1;
        const int failed = write(fd, "", 1) != 1;
        return close(fd) != 0 || failed ? -1 : 0;
    }
    if (strcmp(kind, "rewrite") == 0) return rewriteLastByte(path, &status, 1);
    if (strcmp(kind, "rewrite_now") == 0) return rewriteLastByte(path, &status, 0);
    if (strcmp(kind, "rename") == 0) {
        char copy[PATH_MAX];
        if (snprintf(copy, sizeof copy, "%s.event", path) >= (int)sizeof copy) return -1;
        if (copyFile(path, copy) != 0) return -1;
        return rename(copy, path);
    }
    if (strcmp(kind, "truncate") == 0) return truncate(path, status.st_size / 2);
    return -1;
}

/* The event of the settings, done once, and its line. */
static void makeEvent(void) {
    eventMade = 1;
    doingEvent = 1;
    const int failed = doEvent(armedKind, armedFile) != 0;
    doingEvent = 0;
    char line[kEventTextBytes + 32];
    snprintf(line, sizeof line, "%s %s\n", failed ? "event-failed" : "event", armedEvent);
    logLine(line);
}

static int eventDue(void) { return !eventMade && *armedEvent != '\0' && strcmp(armedKind, "none") != 0; }

/* Before each read of the file: the event, when the read is the first of
 * the offset window's. */
static void beforeRead(int fd, off_t offset) {
    if (doingEvent) return;
    pthread_mutex_lock(&lock);
    takeSettings();
    const char* from = setting("QVT_EVENT_FROM");
    const char* before = setting("QVT_EVENT_BEFORE");
    long long start = 0, end = LLONG_MAX;
    if (eventDue() && *setting("QVT_EVENT_AFTER_READ") == '\0' && (*from != '\0' || *before != '\0') &&
        (*from == '\0' || parseNumber(from, &start)) && (*before == '\0' || parseNumber(before, &end)) &&
        offset >= start && offset < end && isTarget(fd))
        makeEvent();
    pthread_mutex_unlock(&lock);
}

/* After each read of the file: its line, and the event when it is due. */
static void afterRead(int fd, off_t offset, ssize_t got) {
    if (got < 0 || doingEvent) return;
    pthread_mutex_lock(&lock);
    takeSettings();
    if (isTarget(fd)) {
        const long long number = ++readsOfTarget;
        char line[96];
        snprintf(line, sizeof line, "read %lld %lld\n", (long long)offset, (long long)got);
        logLine(line);
        long long after = 0;
        if (eventDue() && parseNumber(setting("QVT_EVENT_AFTER_READ"), &after) && after == number) makeEvent();
    }
    pthread_mutex_unlock(&lock);
}

typedef ssize_t (*PositionedRead)(int, void*, size_t, off_t);
typedef ssize_t (*PositionedRead64)(int, void*, size_t, off64_t);
typedef ssize_t (*PositionedReadV)(int, const struct iovec*, int, off_t);
typedef ssize_t (*PositionedReadV64)(int, const struct iovec*, int, off64_t);

ssize_t pread(int fd, void* into, size_t bytes, off_t offset) {
    NEXT(PositionedRead, "pread")
    beforeRead(fd, offset);
    const ssize_t got = found(fd, into, bytes, offset);
    afterRead(fd, offset, got);
    return got;
}

ssize_t pread64(int fd, void* into, size_t bytes, off64_t offset) {
    NEXT(PositionedRead64, "pread64")
    beforeRead(fd, (off_t)offset);
    const ssize_t got = found(fd, into, bytes, offset);
    afterRead(fd, (off_t)offset, got);
    return got;
}

ssize_t preadv(int fd, const struct iovec* pieces, int count, off_t offset) {
    NEXT(PositionedReadV, "preadv")
    beforeRead(fd, offset);
    const ssize_t got = found(fd, pieces, count, offset);
    afterRead(fd, offset, got);
    return got;
}

ssize_t preadv64(int fd, const struct iovec* pieces, int count, off64_t offset) {
    NEXT(PositionedReadV64, "preadv64")
    beforeRead(fd, (off_t)offset);
    const ssize_t got = found(fd, pieces, count, offset);
    afterRead(fd, (off_t)offset, got);
    return got;
}
