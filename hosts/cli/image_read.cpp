#include "image_read.h"

#if defined(QVT_CLI_CONVERT)
#include "platform_files.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <qvt/checked_size.h>

namespace qvt::cli {

// The memory of a conversion's image and planes: qvt convert alone reads pixels.
#if defined(QVT_CLI_CONVERT)
namespace {

// Buffers of a huge page or more are mapped in pages of 2 MiB where the
// kernel has them: the first touch of thousands of small pages costs more
// than the read itself, and with several workers their faults and unmaps
// stall each other.  Anonymous memory comes zero-filled.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Each worker keeps its last large buffer, when not larger than this, for
// the next file: mapping and unmapping one per file costs page faults, the
// zeroing of whole pages and TLB shootdowns across the workers, more than
// the file itself when it is small.
constexpr std::size_t kReusedBufferBytes = std::size_t{16} << 20;

struct WorkerBuffer {
    void* memory = nullptr;
    std::size_t bytes = 0;
    WorkerBuffer() = default;
    WorkerBuffer(const WorkerBuffer&) = delete;
    WorkerBuffer& operator=(const WorkerBuffer&) = delete;
    ~WorkerBuffer() {
        if (memory != nullptr) unmapPages(memory, bytes);
    }
};

// The reader makes every call of its allocator on the thread that called
// it: the worker's.
thread_local WorkerBuffer workerBuffer;

// A new mapping of at least this size has its pages faulted in on several
// threads before the reader fills it: the kernel zeroes each page at its
// first touch, which on one thread took most of the time of a raw file's
// conversion (30 ms for 32 MiB, against 20 for cp of the file).
constexpr std::size_t kParallelFaultBytes = std::size_t{16} << 20;
// Each faulting thread takes at least this much, and there are at most this
// many of them.
constexpr std::size_t kFaultBytesPerThread = std::size_t{4} << 20;
constexpr std::size_t kMostFaultThreads = 8;
constexpr std::size_t kSmallPageBytes = 4096;

// Touches every small page of [start, start + bytes), writing the zero it
// holds: a huge page where the kernel gave one, else each page, is then
// mapped.
void touchPages(char* start, std::size_t bytes) {
    volatile char* const pages = start;
    for (std::size_t offset = 0; offset < bytes; offset += kSmallPageBytes) pages[offset] = 0;
}

// The pages of a fresh mapping faulted in, in parallel where it is large;
// on this thread alone when no other can be had.
void faultIn(char* start, std::size_t bytes) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({cores, kMostFaultThreads, bytes / kFaultBytesPerThread});
    if (bytes < kParallelFaultBytes || threads < 2) return;
    // Shares of whole huge pages, so that no two threads fault the same one.
    const std::size_t share = (bytes / threads + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < threads && t * share < bytes; ++t)
            helpers.emplace_back(touchPages, start + t * share, std::min(share, bytes - t * share));
    } catch (const std::exception&) {
        // No thread or no memory for one: the pages left are faulted by the
        // reader's own writes.
    }
    touchPages(start, std::min(share, bytes));
    for (std::thread& helper : helpers) helper.join();
}

// The larger of the worker's kept buffer and this one stays, if small.
void keepOrUnmap(void* memory, std::size_t bytes) {
    if (bytes > kReusedBufferBytes + kHugePageBytes || bytes <= workerBuffer.bytes) {
        unmapPages(memory, bytes);
        return;
    }
    if (workerBuffer.memory != nullptr) unmapPages(workerBuffer.memory, workerBuffer.bytes);
    workerBuffer.memory = memory;
    workerBuffer.bytes = bytes;
}

// `bytes` (a huge page or more) of the worker's kept buffer, or of a new
// mapping from a 2 MiB boundary on; zero-filled when `zeroed`.  *mapped is
// the whole of it, for munmap.
void* mapLarge(std::size_t bytes, bool zeroed, std::size_t* mapped) {
    if (workerBuffer.memory != nullptr && bytes <= workerBuffer.bytes) {
        void* const start = workerBuffer.memory;
        *mapped = workerBuffer.bytes;
        workerBuffer.memory = nullptr;
        workerBuffer.bytes = 0;
        if (zeroed) std::memset(start, 0, bytes);
        return start;
    }
    char* const aligned = static_cast<char*>(mapPages(bytes, kHugePageBytes, mapped));
    if (aligned == nullptr) return nullptr;
    faultIn(aligned, bytes);
    return aligned;
}

// A large buffer, listed for release; the C library's when the list is full.
void* takeLarge(ReadMemory* memory, std::size_t bytes, bool zeroed) {
    for (ReadMemory::Mapping& slot : memory->live) {
        if (slot.start != nullptr) continue;
        std::size_t mapped = 0;
        void* const start = mapLarge(bytes, zeroed, &mapped);
        if (start != nullptr) slot = {start, mapped};
        return start;
    }
    return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void* allocateZeroed(void* context, std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (!qvt::checkedMultiply(count, size, &bytes)) return nullptr;
    if (bytes < kHugePageBytes) return std::calloc(count, size);
    return takeLarge(static_cast<ReadMemory*>(context), bytes, true);
}

void* allocate(void* context, std::size_t bytes) {
    if (bytes < kHugePageBytes) return std::malloc(bytes);
    return takeLarge(static_cast<ReadMemory*>(context), bytes, false);
}

void release(void* context, void* pointer) {
    if (pointer == nullptr) return;
    for (ReadMemory::Mapping& slot : static_cast<ReadMemory*>(context)->live)
        if (slot.start == pointer) {
            keepOrUnmap(slot.start, slot.bytes);
            slot = {nullptr, 0};
            return;
        }
    std::free(pointer);
}

}  // namespace

#endif

uint64_t machineMemoryBytes() {
    static const uint64_t bytes = qvt::physicalMemoryBytes();
    return bytes;
}

bool openFile(const std::string& path, ImageMemory memory, OpenedFile* file, FileFailure* failure) {
    qvt::OpenOptions options;
    options.memoryLimit = machineMemoryBytes();
#if defined(QVT_CLI_CONVERT)
    if (memory == ImageMemory::pages) options.allocator = {allocateZeroed, allocate, release, &file->memory};
#else
    (void)memory;
#endif
    // The system's reason for a refused open is errno as the open left it;
    // 0 where the open found a name that is not a regular file.
    errno = 0;
    const qvt::ReadFailure opened = qvt::openImageFile(path.c_str(), &options, &file->image);
    const int systemError = errno;
    *failure = FileFailure{};
    failure->failure = opened == qvt::failureNone ? qvt::openedFacts(file->image, &file->facts) : opened;
    if (opened == qvt::failureCannotOpen) failure->systemError = systemError;
    return failure->failure == qvt::failureNone;
}

#if defined(QVT_CLI_CONVERT)
void* takeZeroedBuffer(ReadMemory* memory, std::size_t bytes) { return allocateZeroed(memory, bytes, 1); }

void releaseBuffer(ReadMemory* memory, void* buffer) { release(memory, buffer); }
#endif

}  // namespace qvt::cli
