#include "sys/memory.h"

#include <cstdlib>

namespace qvt {

namespace {

// An allocator without allocateZeroed is the C library's, all of it: memory
// of one is never given back to the other.
bool isStandard(const Allocator& allocator) { return allocator.allocateZeroed == nullptr; }

}  // namespace

void* allocateZeroed(const Allocator& allocator, std::size_t count, std::size_t size) {
    if (isStandard(allocator)) return std::calloc(count, size);
    return allocator.allocateZeroed(allocator.context, count, size);
}

void* allocateBytes(const Allocator& allocator, std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (isStandard(allocator)) return std::malloc(bytes);
    if (allocator.allocate != nullptr) return allocator.allocate(allocator.context, bytes);
    return allocator.allocateZeroed(allocator.context, bytes, 1);
}

void releaseMemory(const Allocator& allocator, void* pointer) {
    if (pointer == nullptr) return;
    if (isStandard(allocator)) {
        std::free(pointer);
    } else if (allocator.release != nullptr) {
        allocator.release(allocator.context, pointer);
    }
}

}  // namespace qvt
