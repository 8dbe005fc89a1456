#include "image_read.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <qvt/checked_size.h>

#include <cerrno>
#include <cstring>

namespace qvtcli {

ImageRead::~ImageRead() {
    if (pixelMemory != nullptr) {
        munmap(pixelMemory, pixelMemoryBytes);
        record.floatPixels = nullptr;
        record.wordPixels = nullptr;
    }
    qvt::releaseImagePixels(&record);
    qvt::freeAttributeList(&list);
}

namespace {

// The pixel buffer is mapped in pages of 2 MiB where the kernel has them:
// the first touch of millions of small pages would cost more than the read
// itself.  Anonymous memory comes zero-filled, as the reader wants.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

void* mapPixels(void* context, std::size_t bytes) {
    auto* read = static_cast<ImageRead*>(context);
    std::size_t mapped = 0;
    if (!qvt::checkedAdd(bytes, kHugePageBytes, &mapped)) return nullptr;
    void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    // Keep the part that starts on a 2 MiB boundary.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    if (lead > 0) munmap(start, lead);
    const std::size_t kept = mapped - lead;
    char* aligned = static_cast<char*>(start) + lead;
#if defined(MADV_HUGEPAGE)
    madvise(aligned, kept, MADV_HUGEPAGE);
#endif
    read->pixelMemory = aligned;
    read->pixelMemoryBytes = kept;
    return aligned;
}

}  // namespace

void readHeaderOnly(const std::string& path, ImageRead* read) {
    qvt::ReadOptions options{};
    options.skipPixels = true;
    read->result = qvt::readImageFile(path.c_str(), options, &read->record, &read->list, &read->report);
}

void readPixels(const std::string& path, const std::vector<uint32_t>& planes, ImageRead* read) {
    qvt::ReadOptions options{};
    // The outputs are written from the reader's buffer itself, so the limit
    // counts that buffer alone.
    options.memoryLimit = qvt::physicalMemoryBytes();
    options.hostBytesPerPixel = 0;
    if (!planes.empty()) {
        options.planes = planes.data();
        options.planeCount = planes.size();
    }
    options.providePixels = mapPixels;
    options.provideContext = read;
    read->result = qvt::readImageFile(path.c_str(), options, &read->record, &read->list, &read->report);
    if (read->result == qvt::readOk && read->pixelMemory != nullptr) {
        if (read->record.isFloat)
            read->record.floatPixels = static_cast<float*>(read->pixelMemory);
        else
            read->record.wordPixels = static_cast<uint16_t*>(read->pixelMemory);
    }
}

namespace {

// Why a file could not be opened: the reader says only that it could not.
std::string openFailure(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::string("cannot open: ") + std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "cannot open: is a folder";
    if (S_ISFIFO(status.st_mode)) return "cannot open: is a FIFO, not a regular file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "cannot open: is a device, not a regular file";
    if (S_ISSOCK(status.st_mode)) return "cannot open: is a socket, not a regular file";
    return "cannot open";
}

}  // namespace

std::string failureMessage(const std::string& path, const ImageRead& read) {
    switch (read.result) {
        case qvt::readOk:
            return "";
        case qvt::readCannotOpen:
            return openFailure(path);
        case qvt::readInvalidHeader:
            return "invalid header: shorter than 256 bytes, a negative size, or sizes whose pixels no buffer can "
                   "hold";
        case qvt::readNotSupported:
            return "not supported: a reserved word, pack mode or image type this reader does not know, or packed "
                   "float pixels";
        case qvt::readInvalidData:
            return "invalid data: pixel data missing, short or malformed, or an image larger than the file's bytes "
                   "can fill";
        case qvt::readNoMemory:
            switch (read.report.cause) {
                case qvt::causeTruncatedData:
                    return "bad compressed stream: it ends before its end";
                case qvt::causeTooMuchData:
                    return "bad compressed stream: it holds more pixels than the image";
                default:
                    if (read.report.bytesNeeded != 0 || read.report.bytesAvailable != 0) {
                        const std::string needed = read.report.bytesNeeded == UINT64_MAX
                                                       ? std::string("more than 2^64")
                                                       : std::to_string(read.report.bytesNeeded);
                        return "no memory: the image needs " + needed + " bytes, more than the machine's " +
                               std::to_string(read.report.bytesAvailable) + " bytes of memory";
                    }
                    return "no memory";
            }
        case qvt::readBadPlanes:
            return "no such plane: the file has " + std::to_string(read.report.planeCount) + " plane(s)";
    }
    return "unknown failure";
}

std::vector<AttributePair> attributePairs(const qvt::AttributeList& list) {
    std::vector<AttributePair> pairs;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        pairs.push_back({node->name, node->value});
    return pairs;
}

}  // namespace qvtcli
