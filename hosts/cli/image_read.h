// One read of a QVT file through <qvt/reader.h>, holding what the reader
// hands over until the object goes.
#ifndef QVT_CLI_IMAGE_READ_H
#define QVT_CLI_IMAGE_READ_H

#include <qvt/reader.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvt::cli {

struct ImageRead {
    qvt::ImageRecord record{};
    qvt::AttributeList list{};
    qvt::ReadReport report{};
    qvt::ReadResult result = qvt::readOk;
    // The pixel buffer of readPixels, which qvt maps itself (the record's
    // pointers name it after a successful read).
    void* pixelMemory = nullptr;
    std::size_t pixelMemoryBytes = 0;
    // Set when the run's memory budget refused the buffer: the bytes it
    // needed and the whole budget.
    bool budgetRefused = false;
    uint64_t budgetNeeded = 0;
    uint64_t budgetTotal = 0;
    uint64_t budgetHeld = 0;  // what pixelMemory holds of the budget

    ImageRead() = default;
    ~ImageRead();
    ImageRead(const ImageRead&) = delete;
    ImageRead& operator=(const ImageRead&) = delete;
};

// The header and the attribute blocks only: no pixel buffer.
void readHeaderOnly(const std::string& path, ImageRead* read);

// Every line, or the planes listed (numbered from 0) in that order; within
// the machine's physical memory, and within a budget that all reads of the
// process share: the memory available (MemAvailable) when the first read
// began.  A read whose buffer does not fit in what is left of the budget
// waits until other reads have given theirs back; one larger than the whole
// budget fails (readNoMemory, budgetRefused set).
void readPixels(const std::string& path, const std::vector<uint32_t>& planes, ImageRead* read);

// The attribute pairs in the structure's order (the list's, newest first).
struct AttributePair {
    std::string name;
    std::string value;
};
std::vector<AttributePair> attributePairs(const qvt::AttributeList& list);

}  // namespace qvt::cli

#endif  // QVT_CLI_IMAGE_READ_H
