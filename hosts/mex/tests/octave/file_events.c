/* Preloaded into octave-cli by file_events_tests.m's runner (LD_PRELOAD), so
 * that a file event happens during a read of readqvk or readqvt, at a
 * moment the test chooses:
 *
 *   QVT_EVENT_FILE=PATH    the file the event happens to
 *   QVT_EVENT=NAME:SERIAL  the event, made once for each new SERIAL: chmod,
 *                          touch (mtime now), append (one byte), rewrite (the
 *                          first byte again, the same size), rewrite_kept
 *                          (the same, then mtime set back, as cp -p leaves
 *                          it), rename (a copy renamed over the file),
 *                          truncate (one byte less); none for no event
 *   QVT_EVENT_FROM=OFFSET  the event is made at the first read of the file
 *   QVT_EVENT_BEFORE=END   (pread) from an offset of at least OFFSET and
 *                          below END, before that read (defaults 1 and no
 *                          end: the first read past the header's)
 *   QVT_EVENT_LOG=PATH     one line "NAME:SERIAL" appended per event made,
 *                          so that a test knows the event happened
 *
 * Octave's setenv changes the variables between calls of the readers; the
 * settings are read again at every read of the file.  Every other read
 * passes on to the C library's pread untouched. */
/* Both of the C library's names are defined here, each as itself: with
 * 64-bit offsets asked for, pread would be pread64 under another name. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PreadFunction)(int, void*, size_t, off_t);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char lastMade[256];

/* Whether `fd` is open on the file at `path`: the same device and inode. */
static int isTheFile(int fd, const char* path) {
    struct stat open = {0}, named = {0};
    return fstat(fd, &open) == 0 && stat(path, &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

static void logEvent(const char* event) {
    const char* path = getenv("QVT_EVENT_LOG");
    if (path == NULL || *path == '\0') return;
    FILE* log = fopen(path, "a");
    if (log == NULL) return;
    fprintf(log, "%s\n", event);
    fclose(log);
}

static void rewriteFirstByte(PreadFunction readAt, int fd, const char* path) {
    unsigned char first = 0;
    if (readAt(fd, &first, 1, 0) != 1) return;
    const int out = open(path, O_WRONLY | O_CLOEXEC);
    if (out < 0) return;
    if (pwrite(out, &first, 1, 0) != 1) {
        /* The file is then unchanged, and the test sees the read succeed. */
    }
    close(out);
}

static void renameOver(PreadFunction readAt, int fd, const char* path) {
    struct stat state = {0};
    if (fstat(fd, &state) != 0) return;
    char copy[PATH_MAX];
    if (snprintf(copy, sizeof copy, "%s.next", path) >= (int)sizeof copy) return;
    const int out = open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    char buffer[65536];
    for (off_t at = 0; at < state.st_size;) {
        const ssize_t got = readAt(fd, buffer, sizeof buffer, at);
        if (got <= 0 || write(out, buffer, (size_t)got) != got) break;
        at += got;
    }
    close(out);
    rename(copy, path);
}

static void make(PreadFunction readAt, int fd, const char* path, const char* name) {
    if (strcmp(name, "chmod") == 0) {
        chmod(path, 0640);
    } else if (strcmp(name, "touch") == 0) {
        const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        utimensat(AT_FDCWD, path, now, 0);
    } else if (strcmp(name, "append") == 0) {
        FILE* file = fopen(path, "ab");
        if (file != NULL) {
            fputc(0, file);
            fclose(file);
        }
    } else if (strcmp(name, "rewrite") == 0) {
        rewriteFirstByte(readAt, fd, path);
    } else if (strcmp(name, "rewrite_kept") == 0) {
        struct stat before = {0};
        stat(path, &before);
        rewriteFirstByte(readAt, fd, path);
        const struct timespec kept[2] = {before.st_atim, before.st_mtim};
        utimensat(AT_FDCWD, path, kept, 0);
    } else if (strcmp(name, "rename") == 0) {
        renameOver(readAt, fd, path);
    } else if (strcmp(name, "truncate") == 0) {
        struct stat state = {0};
        if (stat(path, &state) == 0 && state.st_size > 0) truncate(path, state.st_size - 1);
    }
}

/* Makes the event due, if any, before a read of `fd` at `offset`. */
static void eventBefore(PreadFunction readAt, int fd, off_t offset) {
    const char* path = getenv("QVT_EVENT_FILE");
    const char* event = getenv("QVT_EVENT");
    if (path == NULL || event == NULL || strncmp(event, "none", 4) == 0) return;
    const char* from = getenv("QVT_EVENT_FROM");
    const char* before = getenv("QVT_EVENT_BEFORE");
    if (offset < (from != NULL && *from != '\0' ? strtoll(from, NULL, 10) : 1)) return;
    if (before != NULL && *before != '\0' && strcmp(before, "Inf") != 0 && offset >= strtoll(before, NULL, 10)) return;
    pthread_mutex_lock(&lock);
    if (strcmp(event, lastMade) != 0 && strlen(event) < sizeof lastMade && isTheFile(fd, path)) {
        char name[sizeof lastMade];
        strcpy(name, event);
        char* serial = strchr(name, ':');
        if (serial != NULL) *serial = '\0';
        make(readAt, fd, path, name);
        strcpy(lastMade, event);
        logEvent(event);
    }
    pthread_mutex_unlock(&lock);
}

static PreadFunction realPread = NULL;
static PreadFunction realPread64 = NULL;

__attribute__((constructor)) static void findTheCLibrarysReads(void) {
    realPread = (PreadFunction)dlsym(RTLD_NEXT, "pread");
    realPread64 = (PreadFunction)dlsym(RTLD_NEXT, "pread64");
}

ssize_t pread(int fd, void* into, size_t bytes, off_t offset) {
    eventBefore(realPread, fd, offset);
    return realPread(fd, into, bytes, offset);
}

ssize_t pread64(int fd, void* into, size_t bytes, off64_t offset) {
    eventBefore(realPread64, fd, offset);
    return realPread64(fd, into, bytes, offset);
}
