// A hostCalloc / hostFree for tests: counts every allocation and release,
// tracks the live and peak bytes, and can make the k-th allocation fail.
// Linking this file in place of the standard allocator is all it takes.
#ifndef READQVK_TESTS_COUNTING_HOST_H
#define READQVK_TESTS_COUNTING_HOST_H

#include <cstddef>
#include <cstdint>

struct AllocationCounts {
    uint64_t allocations;  // successful hostCalloc calls
    uint64_t releases;     // hostFree calls with a non-null pointer
    uint64_t refused;      // hostCalloc calls made to fail
    size_t liveBytes;
    size_t peakBytes;
    size_t largestRequest;  // the most bytes one hostCalloc asked for, refused or not
    uint64_t offThread;     // calls of either from a thread other than the one that reset the counts
};

// Starts counting afresh, on the calling thread: the reader must call the
// host from that thread only, whatever threads it runs itself; `failAt` > 0 makes the failAt-th call of hostCalloc
// from now on return null (0: none fails).  A request of more than
// `largestRequest` bytes is refused, as a host out of memory would refuse it.
void resetAllocationCounts(uint64_t failAt = 0, size_t largestRequest = SIZE_MAX);
AllocationCounts allocationCounts();

// The byte size asked for when `pointer` was allocated; `pointer` must be a
// live block from hostCalloc.
size_t allocatedBlockBytes(const void* pointer);

#endif
