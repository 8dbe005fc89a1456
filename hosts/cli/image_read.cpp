#include "image_read.h"

#include <sys/mman.h>

#include <qvt/checked_size.h>

namespace qvt::cli {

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
    if (bytes < kHugePageBytes) {
        // Smaller than one huge page: mapped at its own size, so that a small
        // file costs the pages it fills, not a 2 MiB page zeroed each time.
        void* start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED) return nullptr;
        read->pixelMemory = start;
        read->pixelMemoryBytes = bytes;
        return start;
    }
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

std::vector<AttributePair> attributePairs(const qvt::AttributeList& list) {
    std::vector<AttributePair> pairs;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        pairs.push_back({node->name, node->value});
    return pairs;
}

}  // namespace qvt::cli
