// The gateway's fixed buffers, in one place.
#ifndef QVT_MEX_GATEWAY_LIMITS_H
#define QVT_MEX_GATEWAY_LIMITS_H

#include <cstddef>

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

}  // namespace mex
}  // namespace qvt

#endif  // QVT_MEX_GATEWAY_LIMITS_H
