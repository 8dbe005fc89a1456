// The gateway's cache of large scratch blocks (scratch_cache.h).  On Linux
// the blocks are anonymous mappings of their own, outside the host's heap,
// which MATLAB and Octave free when a call returns; elsewhere there is no
// cache and every block comes from the host.
//
// The cache is the module's only state that outlives a call.  A read takes
// its blocks on the calling thread and gives them back there, but a mutex
// guards the table all the same, since nothing stops a host from reading on
// two threads.
#include "scratch_cache.h"

#include "gateway_limits.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#endif

namespace qvt::mex {

#if defined(__linux__)

namespace {

struct ScratchBlock {
    void* base = nullptr;  // null: the slot is free
    std::size_t bytes = 0;
    bool inUse = false;
    std::uint64_t lastUse = 0;  // the cache's count of give-backs, for the least recently used
};

struct ScratchTable {
    std::mutex lock;
    ScratchBlock blocks[kScratchSlots];
    std::uint64_t giveBacks = 0;
};

ScratchTable& table() {
    static ScratchTable cache;
    return cache;
}

void unmap(ScratchBlock* block) {
    munmap(block->base, block->bytes);
    *block = ScratchBlock{};
}

std::size_t idleBytesOf(const ScratchTable& cache) {
    std::size_t bytes = 0;
    for (const ScratchBlock& block : cache.blocks)
        if (block.base != nullptr && !block.inUse) bytes += block.bytes;
    return bytes;
}

void dropIdle(ScratchTable* cache) {
    for (ScratchBlock& block : cache->blocks)
        if (block.base != nullptr && !block.inUse) unmap(&block);
}

// `bytes` rounded up to whole pages; 0 when that does not fit.
std::size_t pageRounded(std::size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t pageBytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
    if (bytes > SIZE_MAX - (pageBytes - 1)) return 0;
    return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}

}  // namespace

// 0 when /proc/meminfo cannot be read, so that nothing is kept on a machine
// that does not say.
std::uint64_t availableMemoryBytes() {
    const int file = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char head[kMeminfoHeadBytes];
    const ssize_t got = read(file, head, sizeof head - 1);
    close(file);
    if (got <= 0) return 0;
    head[got] = '\0';
    const char* field = std::strstr(head, "MemAvailable:");
    if (field == nullptr) return 0;
    const char* digits = field + std::strlen("MemAvailable:");
    char* end = nullptr;
    const unsigned long long kibibytes = std::strtoull(digits, &end, 10);
    if (end == digits || kibibytes > UINT64_MAX / 1024) return 0;
    return static_cast<std::uint64_t>(kibibytes) * 1024;
}

void* takeScratch(std::size_t bytes) {
    if (bytes < kScratchMinBytes) return nullptr;
    const std::size_t mapped = pageRounded(bytes);
    if (mapped == 0) return nullptr;
    ScratchTable& cache = table();
    std::lock_guard<std::mutex> held(cache.lock);
    // The smallest idle block that holds `bytes`.
    ScratchBlock* best = nullptr;
    for (ScratchBlock& block : cache.blocks)
        if (block.base != nullptr && !block.inUse && block.bytes >= bytes &&
            (best == nullptr || block.bytes < best->bytes))
            best = &block;
    if (best != nullptr) {
        best->inUse = true;
        return best->base;
    }
    // Every idle block is too small for this read, which would otherwise
    // hold them beside its new one: they go first.
    dropIdle(&cache);
    for (ScratchBlock& block : cache.blocks) {
        if (block.base != nullptr) continue;
        void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        block.base = base;
        block.bytes = mapped;
        block.inUse = true;
        return base;
    }
    return nullptr;
}

bool giveBackScratch(void* pointer) {
    if (pointer == nullptr) return false;
    ScratchTable& cache = table();
    std::lock_guard<std::mutex> held(cache.lock);
    ScratchBlock* given = nullptr;
    for (ScratchBlock& block : cache.blocks)
        if (block.base == pointer && block.inUse) given = &block;
    if (given == nullptr) return false;
    given->inUse = false;
    given->lastUse = ++cache.giveBacks;
    if (availableMemoryBytes() < kScratchKeepAvailableBytes) {
        dropIdle(&cache);
        return true;
    }
    // Over the bound, the least recently used idle blocks go first.
    while (idleBytesOf(cache) > kScratchCacheBytes) {
        ScratchBlock* oldest = nullptr;
        for (ScratchBlock& block : cache.blocks)
            if (block.base != nullptr && !block.inUse && (oldest == nullptr || block.lastUse < oldest->lastUse))
                oldest = &block;
        unmap(oldest);
    }
    return true;
}

void dropIdleScratch() {
    ScratchTable& cache = table();
    std::lock_guard<std::mutex> held(cache.lock);
    dropIdle(&cache);
}

std::size_t idleScratchBytes() {
    ScratchTable& cache = table();
    std::lock_guard<std::mutex> held(cache.lock);
    return idleBytesOf(cache);
}

#else

void* takeScratch(std::size_t) { return nullptr; }
bool giveBackScratch(void*) { return false; }
void dropIdleScratch() {}
std::size_t idleScratchBytes() { return 0; }
std::uint64_t availableMemoryBytes() { return 0; }

#endif

}  // namespace qvt::mex
