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

// Where a read's large buffers come from (the reader's plane, mostly): pages
// of 2 MiB where the kernel has them, and a worker's last buffer again for
// its next file.  The mappings live now, for release.
struct ReadMemory {
    struct Mapping {
        void* start;
        std::size_t bytes;
    };
    static constexpr std::size_t kMostMappings = 8;  // past that, the C library's
    Mapping live[kMostMappings] = {};
};

struct ImageRead {
    ReadMemory memory;  // first, so that it outlives what the record and the list give back to it
    qvt::ImageRecord record{};
    qvt::AttributeList list{};
    qvt::ReadReport report{};
    qvt::ReadResult result = qvt::readOk;
    // Set when the run's memory budget (memory_budget.h) refused the
    // conversion: the bytes it needed and the whole budget.
    bool budgetRefused = false;
    uint64_t budgetNeeded = 0;
    uint64_t budgetTotal = 0;

    ImageRead() = default;
    ~ImageRead();
    ImageRead(const ImageRead&) = delete;
    ImageRead& operator=(const ImageRead&) = delete;
};

// What a read tells of a file besides its pixels, as the reader handed it
// over: the record (its fields), the pairs, and the encoding and number of
// planes of the report.
struct ImageFacts {
    const qvt::ImageRecord& record;
    const qvt::AttributeList& list;
    const qvt::ReadReport& report;
};

inline ImageFacts factsOf(const ImageRead& read) { return {read.record, read.list, read.report}; }

// The header and the attribute blocks only: no pixel buffer.
void readHeaderOnly(const std::string& path, ImageRead* read);

// Every plane, or the planes listed (numbered from 0), handed to `sink` one
// at a time in file order, each once, through the reader's buffer of one
// plane (qvt::streamImageFile), within the machine's physical memory.  Its
// memory comes from read->memory.
void streamPlanes(const std::string& path, const std::vector<uint32_t>& planes, const qvt::PlaneSink& sink,
                  ImageRead* read);

// Each attribute pair in the structure's order (the list's, newest first),
// its two NUL-terminated texts where the list holds them: a file's pairs may
// outweigh its pixels, and are never copied all at once.
template <typename Visit>
void forEachPair(const qvt::AttributeList& list, Visit visit) {
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next) visit(node->name, node->value);
}

}  // namespace qvt::cli

#endif  // QVT_CLI_IMAGE_READ_H
