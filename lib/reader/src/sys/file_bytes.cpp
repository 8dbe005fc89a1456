#include "sys/file_bytes.h"

#include "sys/platform.h"

namespace qvt {

int64_t bytesLeftInFile(FILE* file) {
    const int64_t position = tellFile(file);
    if (position < 0) return -1;
    // A file's size from the system: a seek to the end and back would make
    // stdio refill its buffer at both ends, two reads for a number.
    int64_t size = 0;
    if (regularFileBytes(file, &size)) return size >= position ? size - position : -1;
    if (!seekFile(file, 0, SEEK_END)) return -1;
    const int64_t end = tellFile(file);
    if (!seekFile(file, position, SEEK_SET) || end < position) return -1;
    return end - position;
}

void littleToHostOrder(void* elements, uint64_t count, unsigned elementBytes) {
    if (hostIsLittleEndian()) return;
    uint8_t* bytes = static_cast<uint8_t*>(elements);
    for (uint64_t i = 0; i < count; ++i, bytes += elementBytes) {
        for (unsigned low = 0, high = elementBytes - 1; low < high; ++low, --high) {
            const uint8_t swapped = bytes[low];
            bytes[low] = bytes[high];
            bytes[high] = swapped;
        }
    }
}

}  // namespace qvt
