// How much memory one read may hold at once, counted as the bytes asked of
// hostCalloc that are live at the same time.  The memory bound tests and the
// fuzz targets check these figures.
//
// Besides the pixel buffer its header declares, a read holds
//   - for compressed pixel data: one chunk of the compressed bytes (at most
//     128 KiB, and never more than compressedLength or what the file has)
//     and the inflater's state and window, all released before the
//     attribute pass;
//   - in the attribute pass: one payload at a time (at most what the rest of
//     the file holds plus kMaxPayloadShortfall) and the list, which keeps
//     every pair.  A pair costs its node and two texts; the text of a float
//     array takes up to 48 characters per 4-byte value ("%f" of a float near
//     3.4e38, and the ";"), so the list may hold up to 12 bytes per byte of
//     attribute block, plus the texts of the zeros that pad a short payload.
// Hence, for a file of S bytes whose header declares a pixel buffer of P bytes:
//     peak <= P + kReadMemoryFactor * S + kReadMemoryMargin.
#ifndef READQVK_TESTS_MEMORY_BOUND_H
#define READQVK_TESTS_MEMORY_BOUND_H

#include <cstddef>

constexpr size_t kReadMemoryFactor = 13;
constexpr size_t kReadMemoryMargin = size_t{256} * 1024;

// Inflater state and its 32 KiB window, held next to the compressed bytes.
constexpr size_t kInflaterMargin = size_t{48} * 1024;

inline size_t readMemoryBound(size_t pixelBufferBytes, size_t fileBytes) {
    size_t bound = 0;
    if (__builtin_mul_overflow(fileBytes, kReadMemoryFactor, &bound) ||
        __builtin_add_overflow(bound, pixelBufferBytes, &bound) ||
        __builtin_add_overflow(bound, kReadMemoryMargin, &bound))
        return static_cast<size_t>(-1);
    return bound;
}

#endif
