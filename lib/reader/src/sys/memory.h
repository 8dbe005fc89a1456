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

// Asks the system to back the whole large pages (qvt/page_memory.h) inside
// the `bytes` at `data` with large pages as they are first touched: for a
// buffer of the allocator's that the reader is about to fill whole, whose
// first touch of fresh memory would otherwise cost a fault per 4 KiB page.
// Advice only: pages already touched stay as they are, and nothing changes
// where the system takes no such advice.
void adviseLargePages(void* data, std::size_t bytes);

}  // namespace qvt

#endif  // QVT_READER_SYS_MEMORY_H
