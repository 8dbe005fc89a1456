// An opened image as the reader keeps it, and the steps every read is made
// of, in the order of the file: the source and its state, the header and its
// checks, the checks of what a read keeps and may take, the pixel data, the
// attribute blocks.  The handle of qvt/image.h runs the first steps once at
// its open (the pass over the pixel data and the blocks among them) and the
// rest at each read; the one-shot entries of qvt/reader.h run them all in
// one go over an image of their own, in the order their results have always
// come in: the blocks after the pixel data, or, streamed, before them.
#ifndef QVT_READER_FORMAT_OPENED_IMAGE_H
#define QVT_READER_FORMAT_OPENED_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "format/encodings.h"
#include "format/file_header.h"
#include "format/image_record.h"
#include "format/pixel_index.h"
#include "output/stop_check.h"
#include "qvt/axes.h"
#include "qvt/image.h"
#include "qvt/reader.h"
#include "sys/byte_source.h"
#include "sys/platform.h"

namespace qvt {

// What the first checks of a read found, before anything is allocated.
// Offsets count from the image's start (the header).
struct CheckedHeader {
    FileHeader header;
    const EncodingRow* encoding;
    int32_t ny;
    int32_t lineCount;
    int32_t isFloat;
    PixelLayout layout;  // every line of the file
    int64_t pixelStart;  // the offset of the pixel data
};

// The handle of qvt/image.h.  Its own bytes are counted in qvt/limits.h.
struct OpenedImage {
    Allocator allocator{};
    ByteSource source;
    // The file's state at the open, for a source that has one.
    bool hasState = false;
    FileIdentity opened{};

    CheckedHeader checked{};
    ImageRecord record{};  // pixel pointers always null
    AttributeList list{};
    // The axes, made once, by the first call that asks for them (their
    // shortest decimals cost more than the rest of a small file's open).
    ImageAxes axes{};
    std::once_flag axesMade;
    bool attributesComplete = false;
    PixelIndex index;
};
static_assert(sizeof(OpenedImage) <= kOpenedImageBytes, "qvt/limits.h counts an opened image's own bytes");

// ---- The source --------------------------------------------------------------

// Each sets up `image->source` and the file's state, or gives readCannotOpen
// (readInvalidHeader for memory of no bytes, which holds no header).
ReadResult openPathSource(OpenedImage* image, const char* path);
ReadResult openStreamSource(OpenedImage* image, FILE* stream);
ReadResult openMemorySource(OpenedImage* image, const void* bytes, std::size_t size);
ReadResult openCallbackSource(OpenedImage* image, const ImageSource& source);

// Closes a file the image opened; the image's other memory stays.
void closeSource(OpenedImage* image);

// Whether the source is as it was at the open (the state of
// sys/platform.h's FileIdentity; a callback's `unchanged`).  True for memory.
bool sourceUnchanged(OpenedImage& image);

// A reader over the image's source with a buffer of `bufferBytes` from
// `allocator` where the source needs one (a file; a callback's object),
// none for memory and a caller's stream.  False without memory.
bool startSourceReader(OpenedImage& image, std::size_t bufferBytes, const Allocator& allocator, SourceReader* reader);
// The same with the caller's `buffer` of `bufferBytes` (its stack, say),
// released by nobody.
void startSourceReaderIn(OpenedImage& image, uint8_t* buffer, std::size_t bufferBytes, SourceReader* reader);
void endSourceReader(SourceReader* reader, const Allocator& allocator);

// ---- The steps -----------------------------------------------------------------

// Reads the header and makes every check that needs no allocation, up to
// whether the rest of the file can hold the pixel data; fills the report's
// encoding and plane count.
ReadResult readCheckedHeader(OpenedImage& image, SourceReader* reader, ReadReport* report);

// Sets up `record` from the checked header, with `allocator`; `list` gets
// the allocator too.  False for sizes no record can hold.
bool setUpRecordOf(const OpenedImage& image, const Allocator& allocator, ImageRecord* record, AttributeList* list);

// The bytes of the pixel buffer of `layout` and the host's result together,
// as the memory limit counts them; UINT64_MAX when they do not fit.
uint64_t pixelMemoryBytes(const ReadOptions& options, const PixelLayout& layout);

// Refuses a read whose pixel buffer (`layout`) and host result together
// would take more than the options allow: readNoMemory with the report's
// bytes and cause.
ReadResult checkMemoryLimit(const ReadOptions& options, const PixelLayout& layout, ReadReport* report);

// What the memory limit leaves the attribute list beside those pixels;
// UINT64_MAX without a limit.
uint64_t storageLimitOf(const ReadOptions& options, const PixelLayout& layout);

// The planes asked for checked and the buffer sized (readBadPlanes,
// readInvalidHeader), then the memory limit (readNoMemory with the report's
// bytes), all before anything is allocated.  `*keptLines` gets the lines the
// buffer holds.
ReadResult checkKeptPixels(const OpenedImage& image, const ReadOptions& options, int32_t* keptLines, PixelLayout* kept,
                           ReadReport* report);

// The pixel data into a buffer of `kept` (`keptLines` lines, from
// providePixels or the allocator, set in `record`), from `reader` at the
// start of the pixel data; as doubles, a choice of planes or the whole image,
// as `options` say.  `index` (null for a read of every line as it comes)
// lets a choice decode only its planes.  Data an encoding checks before
// memory (a zlib stream whose pixels would take far more than it plausibly
// fills) are checked before the buffer is asked for.  The report gets
// bufferLines once the buffer is had, and the cause of readNoMemory.
ReadResult readPixelsOf(const OpenedImage& image, SourceReader* reader, const ReadOptions& options, int32_t keptLines,
                        const PixelLayout& kept, PixelIndex* index, ImageRecord* record, ReadReport* report);

// The attribute blocks from the reader's position on, the list's storage
// held to `storageLimit` bytes, their meaning applied to `record`;
// attributesComplete in the report.
void readAttributesInto(SourceReader* reader, uint64_t storageLimit, ImageRecord* record, AttributeList* list,
                        ReadReport* report);

// Hands each plane kept (every plane, or those of `options`) to
// `takePlane` through a buffer of one plane (from options.providePixels or
// the allocator), as doubles with options.pixelsAsDoubles, from `reader` at
// the start of the pixel data, decoding only those planes where `index`
// allows.  readStopped when takePlane or keepGoing said stop.
ReadResult streamPixelsOf(const OpenedImage& image, SourceReader* reader, const ReadOptions& options,
                          bool (*takePlane)(void* context, uint32_t plane, const void* pixels), void* context,
                          const ImageRecord& record, PixelIndex* index, ReadCause* cause);

// Releases the plane starts and the inflate points.
void releasePixelIndex(PixelIndex* index);

}  // namespace qvt

#endif  // QVT_READER_FORMAT_OPENED_IMAGE_H
