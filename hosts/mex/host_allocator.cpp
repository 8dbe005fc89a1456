// The module's allocator: the host's own mxCalloc, mxMalloc and mxFree,
// for the reader (hostAllocator) and for the gateway's own buffers.
//
// mxCalloc does not behave alike in every host when memory runs out: MATLAB
// ends the call of the module itself, while Octave raises its error, which
// is a C++ exception.  The reader expects a null pointer, never an exception
// (it may hold an open file at that moment), so both are turned into null here.
//
// Blocks of kScratchMinBytes and more that the reader takes uninitialised
// come from the gateway's scratch cache (scratch_cache.h) where it has one,
// which the module's exit function empties.
#include "host_memory.h"

#include <qvt/checked_size.h>

#include "mex.h"
#include "scratch_cache.h"

namespace qvt::mex {

namespace {

void* zeroed(void*, std::size_t count, std::size_t size) { return hostZeroed(count, size); }

void* uninitialised(void*, std::size_t bytes) {
    if (void* block = takeScratch(bytes)) return block;
    try {
        return mxMalloc(bytes > 0 ? bytes : 1);
    } catch (...) {
        return nullptr;
    }
}

void release(void*, void* pointer) { hostRelease(pointer); }

}  // namespace

void* hostZeroed(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (!checkedMultiply(count, size, &bytes)) return nullptr;
    try {
        return mxCalloc(count, size);
    } catch (...) {
        return nullptr;
    }
}

void hostRelease(void* pointer) {
    if (pointer != nullptr && !giveBackScratch(pointer)) mxFree(pointer);
}

Allocator hostAllocator() {
    // Set anew at every read: the host keeps one exit function per module,
    // and forgets it when it unloads the module.
    mexAtExit(dropIdleScratch);
    return Allocator{zeroed, uninitialised, release, nullptr};
}

}  // namespace qvt::mex
