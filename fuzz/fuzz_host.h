// The allocator the fuzz targets link in place of the standard one.  It
// counts every allocation and release, tracks live and peak bytes, knows the
// size of every live block (so a harness can tell whether a text ends inside
// its own memory), and refuses any single request above a limit, as a host
// that runs out of memory would: a header may declare a pixel buffer of many
// gigabytes, and the reader must then fail cleanly instead of the fuzzer
// running out of memory.
#ifndef READQVK_FUZZ_FUZZ_HOST_H
#define READQVK_FUZZ_FUZZ_HOST_H

#include <cstddef>
#include <cstdint>

constexpr size_t kFuzzAllocationLimit = size_t{256} << 20;

struct FuzzHostCounts {
    uint64_t allocations;  // successful hostCalloc calls
    uint64_t releases;     // hostFree calls with a non-null pointer
    uint64_t refused;      // requests made to fail, above the limit or that overflow
    size_t liveBytes;
    size_t peakBytes;
};

// Starts counting afresh; `failAt` > 0 makes the failAt-th hostCalloc from
// now on return null, as a host out of memory would.
void resetFuzzHost(uint64_t failAt = 0);
FuzzHostCounts fuzzHostCounts();

// The byte size asked for when `pointer` was allocated; `pointer` must be a
// live block from hostCalloc.
size_t fuzzBlockBytes(const void* pointer);

#endif
