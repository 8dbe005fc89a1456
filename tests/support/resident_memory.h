// The memory the system counts for this process: the pages it has touched
// (its resident set), not what an allocator has handed out.  A block a read
// allocates but never writes costs nothing here; one it zero-fills, or that
// a host writes before handing it over, costs all its pages.  Linux only
// (/proc/self); elsewhere nothing can be measured.
#ifndef QVT_TESTS_SUPPORT_RESIDENT_MEMORY_H
#define QVT_TESTS_SUPPORT_RESIDENT_MEMORY_H

#include <cstddef>

// Sets the peak resident set back to the resident set now, and keeps that as
// the start of a measure.  False where the system cannot (not Linux, or no
// /proc/self/clear_refs) or the measure would tell nothing (under
// ThreadSanitizer).
bool startResidentMeasure();

// How far the peak resident set has risen above the start since then; 0
// without a measure started.
std::size_t residentGrowth();

#endif  // QVT_TESTS_SUPPORT_RESIDENT_MEMORY_H
