// The large blocks a read takes uninitialised and gives back before it
// returns (the compressed input of a zlib image and its inflated pixels),
// kept from one call to the next, so that the next read writes pages that
// are already there instead of faulting in fresh ones: a fresh 4 KiB page
// costs the inflating thread about as much as inflating into it, and its
// faults slow the host's own zeros on the calling thread.  Nothing here
// needs a MATLAB or Octave header.
#ifndef QVT_MEX_SCRATCH_CACHE_H
#define QVT_MEX_SCRATCH_CACHE_H

#include <cstddef>
#include <cstdint>

namespace qvt::mex {

// A block of at least `bytes`: an idle one of the cache, or one mapped anew.
// Null when `bytes` is below kScratchMinBytes, when the cache has no room to
// track another block, or when no memory is mapped; the caller then takes
// the host's memory as usual.
void* takeScratch(std::size_t bytes);

// Gives back a block of takeScratch: it is kept idle for the next read while
// the idle blocks stay within kScratchCacheBytes and the machine has
// kScratchKeepAvailableBytes of memory available, else unmapped.  False
// when `pointer` is no block of the cache, which is left to the caller.
bool giveBackScratch(void* pointer);

// Unmaps every idle block: the module's exit function (mexAtExit), also
// called once the machine's available memory runs short.
void dropIdleScratch();

// The bytes of the idle blocks, for the gateway's tests.
std::size_t idleScratchBytes();

// The machine's available memory as the cache sees it (MemAvailable); 0
// where it cannot be read, and where there is no cache.
std::uint64_t availableMemoryBytes();

}  // namespace qvt::mex

#endif  // QVT_MEX_SCRATCH_CACHE_H
