#include "image_read.h"

namespace qvt::cli {

ImageRead::~ImageRead() {
    qvt::releaseImagePixels(&record);
    qvt::freeAttributeList(&list);
}

void readHeaderOnly(const std::string& path, ImageRead* read) {
    qvt::ReadOptions options{};
    options.skipPixels = true;
    read->result = qvt::readImageFile(path.c_str(), options, &read->record, &read->list, &read->report);
}

void streamPlanes(const std::string& path, const std::vector<uint32_t>& planes, const qvt::PlaneSink& sink,
                  ImageRead* read) {
    qvt::ReadOptions options{};
    // The pages are written from the reader's buffer itself, so the limit
    // counts that buffer alone.
    options.memoryLimit = qvt::physicalMemoryBytes();
    options.hostBytesPerPixel = 0;
    if (!planes.empty()) {
        options.planes = planes.data();
        options.planeCount = planes.size();
    }
    read->result = qvt::streamImageFile(path.c_str(), options, sink, &read->record, &read->list, &read->report);
}

std::vector<AttributePair> attributePairs(const qvt::AttributeList& list) {
    std::vector<AttributePair> pairs;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        pairs.push_back({node->name, node->value});
    return pairs;
}

}  // namespace qvt::cli
