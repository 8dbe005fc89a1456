// The reader's only way to memory: the caller's Allocator, each of whose
// functions stands for the C library's when it is null.
#ifndef QVT_READER_SYS_MEMORY_H
#define QVT_READER_SYS_MEMORY_H

#include <cstddef>

#include "qvt/reader.h"

namespace qvt {

// `count * size` zero-filled bytes, or null (also when the product overflows).
void* allocateZeroed(const Allocator& allocator, std::size_t count, std::size_t size);
// `bytes` bytes (at least one) of unspecified content, or null.
void* allocateBytes(const Allocator& allocator, std::size_t bytes);
// Gives back memory of either; null is ignored.
void releaseMemory(const Allocator& allocator, void* pointer);

}  // namespace qvt

#endif  // QVT_READER_SYS_MEMORY_H
