// The one allocator of the reader and the gateway.
//
// hostCalloc returns `count * size` zero-filled bytes, or null when none can be
// had (also when the product overflows).  The reader relies on the zero fill.
// hostFree releases such memory; a null pointer is ignored.
//
// These are declared here and defined once per program: host_std.cpp maps them
// to calloc/free, the module maps them to mxCalloc/mxFree, and the tests link a
// counting version that can make any chosen allocation fail.
#ifndef READQVK_HOST_ALLOC_H
#define READQVK_HOST_ALLOC_H

#include <cstddef>

void* hostCalloc(std::size_t count, std::size_t size);
void hostFree(void* pointer);

#endif
