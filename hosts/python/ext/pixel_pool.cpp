#include "pixel_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <pthread.h>

namespace qvt::python {

namespace {

std::size_t machineBound() {
    const uint64_t share = qvt::physicalMemoryBytes() / kPooledShareOfMemory;
    if (share < kLeastPooledBytes) return kLeastPooledBytes;
    return share > kMostPooledBytes ? kMostPooledBytes : static_cast<std::size_t>(share);
}

// The idle blocks, oldest first.
struct Pool {
    std::mutex mutex;
    std::vector<PooledBlock> idle;
    std::size_t idleBytes = 0;
    std::size_t bound = machineBound();
};

Pool* currentPool = nullptr;

// In a child of fork, whose threads are gone, the parent's pool may be
// locked for ever: the child starts another, and leaves the parent's blocks
// where they are.
void startAfresh() { currentPool = new Pool; }

Pool& pool() {
    static const bool made = [] {
        currentPool = new Pool;
        pthread_atfork(nullptr, nullptr, startAfresh);
        return true;
    }();
    (void)made;
    return *currentPool;
}

// Classes of eight steps to each doubling, of whole 4 KiB pages.
constexpr std::size_t kClassPage = 4096;
constexpr unsigned kStepsPerDoubling = 8;

// The capacity of a block for `bytes`; `bytes` itself when the pool could
// not keep it.
std::size_t capacityFor(std::size_t bytes) {
    if (bytes > kMostPooledBytes) return bytes;
    std::size_t power = 1;
    while (power < bytes / kStepsPerDoubling) power <<= 1;
    const std::size_t step = power < kClassPage ? kClassPage : power;
    return (bytes + step - 1) / step * step;
}

// A fresh block of `capacity` bytes, mapped (zero-filled) where the system
// maps memory, in large pages from kLargePagesFromBytes on.
bool freshBlock(std::size_t capacity, bool zeroed, PooledBlock* block) {
    qvt::PageBuffer pages{};
    if (capacity >= kLargePagesFromBytes) {
        if (!qvt::takePages(capacity, zeroed, &pages)) return false;
    } else if ((pages.data = qvt::systemPages().map(capacity)) != nullptr) {
        pages.mapped = capacity;
        pages.system = &qvt::systemPages();
    } else if (!qvt::takePages(capacity, zeroed, &pages)) {
        return false;
    }
    *block = PooledBlock{pages, capacity};
    return true;
}

// The smallest idle block of at least `bytes` and less than twice as many,
// taken out of the pool; false when there is none.
bool reuse(std::size_t bytes, PooledBlock* block) {
    Pool& kept = pool();
    std::lock_guard<std::mutex> lock(kept.mutex);
    std::size_t best = kept.idle.size();
    for (std::size_t i = 0; i < kept.idle.size(); ++i) {
        const std::size_t capacity = kept.idle[i].capacity;
        if (capacity >= bytes && capacity / 2 < bytes &&
            (best == kept.idle.size() || capacity < kept.idle[best].capacity))
            best = i;
    }
    if (best == kept.idle.size()) return false;
    *block = kept.idle[best];
    kept.idleBytes -= block->capacity;
    kept.idle.erase(kept.idle.begin() + static_cast<std::ptrdiff_t>(best));
    return true;
}

}  // namespace

bool takeBlock(std::size_t bytes, bool zeroed, PooledBlock* block) {
    *block = PooledBlock{};
    if (bytes == 0) bytes = 1;
    if (bytes < kSmallestPooledBytes) {
        // The C library's: capacity 0.
        return qvt::takePages(bytes, zeroed, &block->pages);
    }
    if (reuse(bytes, block)) {
        if (zeroed) std::memset(block->pages.data, 0, bytes);
        return true;
    }
    return freshBlock(capacityFor(bytes), zeroed, block);
}

void giveBlock(PooledBlock* block) {
    if (block->pages.data == nullptr) return;
    std::vector<PooledBlock> released;
    Pool& kept = pool();
    std::unique_lock<std::mutex> lock(kept.mutex);
    if (block->capacity == 0 || block->capacity > kept.bound) {
        released.push_back(*block);
    } else {
        // The oldest blocks make room, and are given back outside the lock.
        std::size_t oldest = 0;
        while (kept.idleBytes + block->capacity > kept.bound) {
            released.push_back(kept.idle[oldest]);
            kept.idleBytes -= kept.idle[oldest].capacity;
            ++oldest;
        }
        kept.idle.erase(kept.idle.begin(), kept.idle.begin() + static_cast<std::ptrdiff_t>(oldest));
        kept.idle.push_back(*block);
        kept.idleBytes += block->capacity;
    }
    lock.unlock();
    *block = PooledBlock{};
    for (PooledBlock& gone : released) qvt::releasePages(&gone.pages);
}

std::size_t pooledBytes() {
    Pool& kept = pool();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.idleBytes;
}

std::size_t pooledBytesBound() {
    Pool& kept = pool();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.bound;
}

void setPooledBytesBound(std::size_t bytes) {
    std::vector<PooledBlock> released;
    Pool& kept = pool();
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        kept.bound = bytes > 0 ? bytes : machineBound();
        while (kept.idleBytes > kept.bound) {
            released.push_back(kept.idle.front());
            kept.idleBytes -= kept.idle.front().capacity;
            kept.idle.erase(kept.idle.begin());
        }
    }
    for (PooledBlock& gone : released) qvt::releasePages(&gone.pages);
}

namespace {

// Each block of the allocator starts with the PooledBlock it is given back
// through; what follows keeps the C library's alignment.
constexpr std::size_t kHeaderBytes = 32;
static_assert(sizeof(PooledBlock) <= kHeaderBytes && kHeaderBytes % alignof(std::max_align_t) == 0,
              "a block's header holds its PooledBlock and keeps the alignment of what follows");

void* allocateBlock(std::size_t bytes, bool zeroed) {
    if (bytes > SIZE_MAX - kHeaderBytes) return nullptr;
    PooledBlock block{};
    if (!takeBlock(bytes + kHeaderBytes, zeroed, &block)) return nullptr;
    std::memcpy(block.pages.data, &block, sizeof block);
    return static_cast<unsigned char*>(block.pages.data) + kHeaderBytes;
}

void* allocateZeroed(void*, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return allocateBlock(count * size, true);
}

void* allocate(void*, std::size_t bytes) { return allocateBlock(bytes, false); }

void release(void*, void* pointer) {
    if (pointer == nullptr) return;
    PooledBlock block{};
    std::memcpy(&block, static_cast<unsigned char*>(pointer) - kHeaderBytes, sizeof block);
    giveBlock(&block);
}

}  // namespace

const qvt::Allocator kPooledAllocator{allocateZeroed, allocate, release, nullptr};

}  // namespace qvt::python
