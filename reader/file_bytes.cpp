/*
 * Measures what is left of a file and converts little-endian elements to host order in place.
 */
#include "file_bytes.h"

#include <sys/types.h>

int64_t bytesLeftInFile(FILE* file) {
    const off_t position = ftello(file);
    if (position < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(file);
    // The caller reads on from the old position, so failing to restore it counts as an error.
    if (fseeko(file, position, SEEK_SET) != 0 || end < position) return -1;
    return static_cast<int64_t>(end - position);
}

void littleToHostOrder(void* elements, uint64_t count, unsigned elementBytes) {
    if (kHostIsLittleEndian) return;
    uint8_t* bytes = static_cast<uint8_t*>(elements);
    for (uint64_t i = 0; i < count; ++i, bytes += elementBytes) {
        // Swaps from the ends inwards: two swaps for 4 bytes, one for 2.
        for (unsigned low = 0, high = elementBytes - 1; low < high; ++low, --high) {
            const uint8_t swapped = bytes[low];
            bytes[low] = bytes[high];
            bytes[high] = swapped;
        }
    }
}
