// The host's memory as the gateway takes it: zero-filled blocks from the
// host's allocator, that allocator as the reader's, and the most one read may
// take.  Nothing here needs a MATLAB or Octave header.
#ifndef QVT_MEX_HOST_MEMORY_H
#define QVT_MEX_HOST_MEMORY_H

#include <cstddef>
#include <cstdint>

#include <qvt/reader.h>

namespace qvt::mex {

// `count` * `size` zero-filled bytes from mxCalloc, or null when the product
// overflows or the host has none; never an exception (host_allocator.cpp).
void* hostZeroed(std::size_t count, std::size_t size);

// Gives a block of hostZeroed back; null is passed over.
void hostRelease(void* pointer);

// The reader's allocator over mxCalloc, mxMalloc and mxFree, with the same
// promise: null instead of an exception.
Allocator hostAllocator();

// The most memory one read may take with its result: the machine's physical
// memory in the module (memory_limit.cpp); a test host sets its own.
uint64_t hostMemoryLimit();

}  // namespace qvt::mex

#endif  // QVT_MEX_HOST_MEMORY_H
