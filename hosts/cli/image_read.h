// One QVT file opened through <qvt/image.h>, the reader's one way in: the
// header, the blocks and the file's state taken once by the open, and what
// qvt tells of a file the reader could not open or read.
#ifndef QVT_CLI_IMAGE_READ_H
#define QVT_CLI_IMAGE_READ_H

#include <qvt/image.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvt::cli {

// Where a conversion's large buffers come from (the plane it decodes into,
// mostly): pages of 2 MiB where the kernel has them, and a worker's last
// buffer again for its next file.  The mappings live now, for release.
struct ReadMemory {
    struct Mapping {
        void* start;
        std::size_t bytes;
    };
    static constexpr std::size_t kMostMappings = 8;  // past that, the C library's
    Mapping live[kMostMappings] = {};
};

// Why a file could not be opened or read: the reader's failure and what it
// told beside it.
struct FileFailure {
    qvt::ReadFailure failure = qvt::failureNone;
    // failureCannotOpen: the system's reason for the open's refusal (errno),
    // 0 when the system opened the name and the reader refused what it is.
    int systemError = 0;
    // failureNoMemory from a memory limit: what the read needed and had.
    uint64_t bytesNeeded = 0;
    uint64_t bytesAvailable = 0;
    // failureBadPlanes: the planes the file has.
    int64_t planeCount = 0;
};

// An opened file, closed when the object goes.
struct OpenedFile {
    ReadMemory memory;  // first, so that it outlives the image, whose memory it may give
    qvt::OpenedImage* image = nullptr;
    qvt::ImageFacts facts{};

    OpenedFile() = default;
    ~OpenedFile() { qvt::closeImage(image); }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
};

// Where an image's memory comes from.
enum class ImageMemory {
    library,  // the C library's: a listing holds nothing large
    pages     // `OpenedFile::memory`, for a conversion (convert builds only)
};

// The machine's memory, the limit of every read of qvt's (0: unknown, no
// limit).  Asked of the system once.
uint64_t machineMemoryBytes();

// Opens `path` through qvt::openImageFile, the attribute list's storage
// limited to the machine's memory; false with *failure set.
bool openFile(const std::string& path, ImageMemory memory, OpenedFile* file, FileFailure* failure);

// A conversion's buffer of `bytes`, zero-filled, from `memory` (2 MiB pages
// when large); null when it cannot be had.  Given back by releaseBuffer.
// Convert builds only.
void* takeZeroedBuffer(ReadMemory* memory, std::size_t bytes);
void releaseBuffer(ReadMemory* memory, void* buffer);

// What qvt tells of a file besides its pixels, as the open found it: the
// record (its fields), the pairs, and the facts (encoding, planes).
struct FileFacts {
    const qvt::ImageRecord& record;
    const qvt::AttributeList& list;
    const qvt::ImageFacts& image;
};

inline FileFacts factsOf(const OpenedFile& file) {
    return {qvt::openedRecord(file.image), qvt::openedAttributes(file.image), file.facts};
}

// Each attribute pair in the structure's order (the list's, newest first),
// its two NUL-terminated texts where the list holds them: a file's pairs may
// outweigh its pixels, and are never copied all at once.
template <typename Visit>
void forEachPair(const qvt::AttributeList& list, Visit visit) {
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next) visit(node->name, node->value);
}

}  // namespace qvt::cli

#endif  // QVT_CLI_IMAGE_READ_H
