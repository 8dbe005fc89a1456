#include "counting_host.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <qvt/checked_size.h>
#include <qvt/reader.h>

namespace {

// Each block carries its size in front of the caller's bytes, so that a
// release knows how many live bytes it returns.
constexpr size_t kPrefixBytes = alignof(std::max_align_t);

AllocationCounts counts;
uint64_t calls = 0;
uint64_t failingCall = 0;
size_t largestBytes = SIZE_MAX;
std::thread::id owner = std::this_thread::get_id();

// Counted rather than asserted, so that a test can say which read broke the
// rule; the counts themselves are then not to be trusted.
void checkThread() {
    if (std::this_thread::get_id() != owner) ++counts.offThread;
}

}  // namespace

void resetAllocationCounts(uint64_t failAt, size_t largestRequest) {
    counts = AllocationCounts{};
    calls = 0;
    failingCall = failAt;
    largestBytes = largestRequest;
    owner = std::this_thread::get_id();
}

AllocationCounts allocationCounts() { return counts; }

void restartAllocationPeak() {
    counts.peakBytes = counts.liveBytes;
    counts.largestRequest = 0;
}

size_t allocatedBlockBytes(const void* pointer) {
    size_t bytes;
    std::memcpy(&bytes, static_cast<const unsigned char*>(pointer) - kPrefixBytes, sizeof bytes);
    return bytes;
}

void* countedCalloc(void*, std::size_t count, std::size_t size) {
    checkThread();
    ++calls;
    std::size_t bytes = 0;
    const bool sized = qvt::checkedMultiply(count, size, &bytes);
    const std::size_t asked = sized ? bytes : SIZE_MAX;
    if (asked > counts.largestRequest) counts.largestRequest = asked;
    if (calls == failingCall || !sized || bytes > SIZE_MAX - kPrefixBytes || bytes > largestBytes) {
        ++counts.refused;
        return nullptr;
    }
    unsigned char* block = static_cast<unsigned char*>(std::calloc(1, bytes + kPrefixBytes));
    if (block == nullptr) {
        ++counts.refused;
        return nullptr;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    ++counts.allocations;
    counts.liveBytes += bytes;
    if (counts.liveBytes > counts.peakBytes) counts.peakBytes = counts.liveBytes;
    return block + kPrefixBytes;
}

// Counted as countedCalloc is, and failed in the same turn; its bytes are a
// pattern, not zeros, so that a reader relying on zeros from it shows.
void* countedMalloc(void*, std::size_t bytes) {
    void* block = countedCalloc(nullptr, bytes > 0 ? bytes : 1, 1);
    if (block != nullptr) std::memset(block, 0xA5, bytes > 0 ? bytes : 1);
    return block;
}

void countedFree(void*, void* pointer) {
    checkThread();
    if (pointer == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(pointer) - kPrefixBytes;
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    ++counts.releases;
    counts.liveBytes -= bytes;
    std::free(block);
}

qvt::Allocator countingAllocator() { return qvt::Allocator{countedCalloc, countedMalloc, countedFree, nullptr}; }

qvt::ReadOptions countingOptions() {
    qvt::ReadOptions options{};
    options.allocator = countingAllocator();
    return options;
}
