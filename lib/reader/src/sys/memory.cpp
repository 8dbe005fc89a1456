#include "sys/memory.h"

#include <cstdlib>

namespace qvt {

void* allocateZeroed(const Allocator& allocator, std::size_t count, std::size_t size) {
    if (allocator.allocateZeroed != nullptr) return allocator.allocateZeroed(allocator.context, count, size);
    return std::calloc(count, size);
}

void* allocateBytes(const Allocator& allocator, std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (allocator.allocate != nullptr) return allocator.allocate(allocator.context, bytes);
    return std::malloc(bytes);
}

void releaseMemory(const Allocator& allocator, void* pointer) {
    if (pointer == nullptr) return;
    if (allocator.release != nullptr) {
        allocator.release(allocator.context, pointer);
        return;
    }
    std::free(pointer);
}

}  // namespace qvt
