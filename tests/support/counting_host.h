// An allocator for tests: counts every allocation and release, tracks the
// live and peak bytes, and can make the k-th allocation fail.  A read counts
// when its options carry countingAllocator(), as countingOptions() do; the
// counts themselves are the test program's, one set for every such read.
#ifndef QVT_TESTS_SUPPORT_COUNTING_HOST_H
#define QVT_TESTS_SUPPORT_COUNTING_HOST_H

#include <cstddef>
#include <cstdint>

#include <qvt/reader.h>

struct AllocationCounts {
    uint64_t allocations;  // successful allocations
    uint64_t releases;     // releases of a non-null pointer
    uint64_t refused;      // allocations made to fail
    size_t liveBytes;
    size_t peakBytes;
    size_t largestRequest;  // the most bytes one allocation asked for, refused or not
    uint64_t offThread;     // calls of either from a thread other than the one that reset the counts
};

// Starts counting afresh, on the calling thread: the reader must call the
// host from that thread only, whatever threads it runs itself; `failAt` > 0 makes the failAt-th allocation
// from now on return null (0: none fails).  A request of more than
// `largestRequest` bytes is refused, as a host out of memory would refuse it.
void resetAllocationCounts(uint64_t failAt = 0, size_t largestRequest = SIZE_MAX);
AllocationCounts allocationCounts();
// Starts the peak and the largest request afresh from the bytes live now,
// the other counts and the failing allocation kept: for a check of one step
// after steps that took more.
void restartAllocationPeak();

// The byte size asked for when `pointer` was allocated; `pointer` must be a
// live block of the counting allocator.
size_t allocatedBlockBytes(const void* pointer);

// The counting allocator, and ReadOptions{} that read with it.
qvt::Allocator countingAllocator();
qvt::ReadOptions countingOptions();

#endif  // QVT_TESTS_SUPPORT_COUNTING_HOST_H
