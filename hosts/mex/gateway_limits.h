// The gateway's fixed buffers, in one place.
#ifndef QVT_MEX_GATEWAY_LIMITS_H
#define QVT_MEX_GATEWAY_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace qvt {
namespace mex {

// The error line readqvk prints, its terminator included.
constexpr std::size_t kErrorLineBytes = 500;

// readqvk's structure: the fields of the vocabulary's table marked
// useStructure, of which there are 24.
constexpr std::size_t kStructureFieldCount = 24;

// readqvt's identifier of a failure: "readqvt:" and the failure's mnemonic.
constexpr std::size_t kIdentifierBytes = 64;

// An error message that names a file: room for a path of 4096 bytes (Linux's
// PATH_MAX) and the text around it; a longer name is cut.
constexpr std::size_t kErrorMessageBytes = 4096 + 512;

// A file name's characters in the host's 8-bit encoding: UTF-8 takes at
// most 4 bytes for a character, so a name of n characters needs at most
// 4n + 1 bytes with its terminator.
constexpr std::size_t kMaxNameBytesPerCharacter = 4;

// A file's date as dir shows it, "dd-Mmm-yyyy HH:MM:SS" (20 characters for
// years of four digits), with room for any year a 32-bit int holds.
constexpr std::size_t kFileDateBytes = 40;

// The blocks of at least kScratchMinBytes that a read takes uninitialised
// (a zlib image's compressed input and its inflated pixels) are kept for
// the next call (scratch_cache.cpp); smaller ones come from the host's heap,
// which serves one read after another from memory already touched.
constexpr std::size_t kScratchMinBytes = std::size_t{1024} * 1024;
// The most bytes the idle blocks may take in all between calls: the input
// and the pixels of a 4096 by 4096 float32 image (16 MiB and 64 MiB), the
// largest the benchmarks read.  A larger image's blocks are unmapped.
constexpr std::size_t kScratchCacheBytes = std::size_t{96} * 1024 * 1024;
// The blocks the cache tracks at once, in use and idle: a read uses two.
constexpr std::size_t kScratchSlots = 8;
// Idle blocks are kept only while the machine has at least this much
// memory available (MemAvailable of /proc/meminfo, read when a block is
// given back); below it every idle block is unmapped.
constexpr std::uint64_t kScratchKeepAvailableBytes = std::uint64_t{1024} * 1024 * 1024;
// The head of /proc/meminfo read for MemAvailable, its third line.
constexpr std::size_t kMeminfoHeadBytes = 512;

}  // namespace mex
}  // namespace qvt

#endif  // QVT_MEX_GATEWAY_LIMITS_H
