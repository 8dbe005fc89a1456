/*
 * Reads one image file for the command line and turns the outcome into text. A read fills the
 * result, record, attribute list and report of one ImageRead, whose destructor gives back the
 * pixels and the list. Nothing here throws or prints on a failed read: the code stays in the
 * result, and failureMessage combines it with the report's cause and sizes. A read therefore has
 * to come before the message or the attribute pairs are asked for.
 */
#include "image_read.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qvtcli {

// Runs whatever the result holds, so a caller has nothing to clean up after a failed read.
ImageRead::~ImageRead() {
    qvt::releaseImagePixels(&record);
    qvt::freeAttributeList(&list);
}

void readHeaderOnly(const std::string& path, ImageRead* read) {
    qvt::ReadOptions options{};
    // A zlib stream is passed over, not inflated, so this read can succeed on a file whose
    // compressed pixels are corrupt.
    options.skipPixels = true;
    read->result = qvt::readImageFile(path.c_str(), options, &read->record, &read->list, &read->report);
}

void readPixels(const std::string& path, const std::vector<uint32_t>& planes, ImageRead* read) {
    qvt::ReadOptions options{};
    // The outputs are written from the reader's buffer itself, so the limit
    // counts that buffer alone.
    options.memoryLimit = qvt::physicalMemoryBytes();
    options.hostBytesPerPixel = 0;
    // An empty choice reads the whole image. Otherwise planes come back in the order asked,
    // repeats included: {2, 0, 2} gives three planes. The options only borrow the vector's
    // storage, which must outlive the read.
    if (!planes.empty()) {
        options.planes = planes.data();
        options.planeCount = planes.size();
    }
    read->result = qvt::readImageFile(path.c_str(), options, &read->record, &read->list, &read->report);
}

namespace {

// Why a file could not be opened: the reader says only that it could not.
std::string openFailure(const std::string& path) {
    struct stat status {};
    // This looks at the path after the failed open, and stat follows symbolic links, so a link to
    // a folder is reported as a folder.
    if (stat(path.c_str(), &status) != 0) return std::string("cannot open: ") + std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "cannot open: is a folder";
    if (S_ISFIFO(status.st_mode)) return "cannot open: is a FIFO, not a regular file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "cannot open: is a device, not a regular file";
    if (S_ISSOCK(status.st_mode)) return "cannot open: is a socket, not a regular file";
    // A regular file that exists but may not be read ends here, since stat needs no read
    // permission on the file itself.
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
            // Broken compressed streams share this result with real memory shortage, so the cause
            // has to be looked at first.
            switch (read.report.cause) {
                case qvt::causeTruncatedData:
                    return "bad compressed stream: it ends before its end";
                case qvt::causeTooMuchData:
                    return "bad compressed stream: it holds more pixels than the image";
                default:
                    // With both sizes zero the report has no figures to quote, and the plain
                    // message is used.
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
            // Planes count from 0: with 3 planes, 2 is the last valid index and 3 ends here.
            return "no such plane: the file has " + std::to_string(read.report.planeCount) + " plane(s)";
    }
    return "unknown failure";
}

std::vector<AttributePair> attributePairs(const qvt::AttributeList& list) {
    std::vector<AttributePair> pairs;
    // Pairs keep the list's order, and repeated names stay separate entries.
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        pairs.push_back({node->name, node->value});
    return pairs;
}

const char* encodingName(qvt::PixelEncoding encoding) {
    switch (encoding) {
        case qvt::encodingRaw:
            return "raw";
        case qvt::encodingPacked:
            return "packed";
        case qvt::encodingCompressed:
            return "zlib";
    }
    return "unknown";
}

}  // namespace qvtcli
