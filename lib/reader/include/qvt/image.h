// An opened image: one QVT file (or a stream, memory, or a caller's object
// read by offset) opened once, and then read in any way, any number of
// times, from several threads at once.  This is the reader's one way in.
//
// The lifecycle is libspng's: open the image from its source; ask what it
// holds (openedRecord, openedAttributes, openedAxes, openedFacts); ask the
// bytes a read takes (planeReadBytes); read planes, whole or a choice of
// them, into the caller's memory, into memory from the host or the
// allocator, as doubles, or a plane at a time to a taker; close it.
//
//   qvt::OpenedImage* image = nullptr;
//   if (qvt::openImageFile(path, nullptr, &image) != qvt::failureNone) ...
//   const qvt::ImageRecord& record = qvt::openedRecord(image);
//   qvt::PlaneRequest request;  // every field its default: every plane
//   const uint32_t plane = 3;
//   request.planes = &plane;
//   request.planeCount = 1;
//   uint64_t bytes = 0;
//   qvt::planeReadBytes(image, &request, &bytes);
//   std::vector<uint8_t> pixels(bytes);
//   qvt::ReadFailure failure = qvt::readPlanesInto(image, &request, pixels.data(), pixels.size(), nullptr);
//   qvt::closeImage(image);
//
// The open does once what every read needs: the header and its checks, the
// pass over the pixel data to the attribute blocks (a seek for raw and zlib
// data, which it never reads; the packed code is scanned, without a pixel
// kept, for where each plane's code starts and the decoder's state there),
// the attribute blocks and their meaning (scales, date, time) and the
// file's state; the axes are made once, when first asked for.  A read then decodes only what it keeps: a raw plane is
// read where it lies, a packed plane from where its code starts, a zlib
// plane from the stream's start, or, once one read has inflated and
// verified the whole stream, from the inflate point nearest before it.
//
// Every entry returns a ReadFailure, failureNone for success; the texts of
// each are in qvt/vocabulary.h.  A read of a choice of planes gives the
// failure a whole read of the same planes gives (the whole stream's faults
// included: a zlib or packed fault after the planes asked for fails the read
// all the same), so that no choice hides what another would report.
//
// Options and the records the reader fills carry their own size
// (`structSize`, set by their initialisers to the size the caller was built
// with), so that a caller built against an older header keeps working with a
// newer reader, which takes the fields it was not told of as their defaults.
// A reader older than its caller refuses the caller's larger records with
// failureBadRequest, whatever their new fields hold: no entry ignores an
// option it does not know.
//
// Threads: every entry may be called on several threads at once for one
// image, except closeImage, which must come after every other call on it.
// A read on a file uses positioned reads (pread; ReadFile at an offset on
// Windows), so that no read moves a position another relies on; reads of a
// caller's stdio stream take turns.  The state reads leave in the image for
// later ones (inflate points) is guarded.  The allocator and every callback
// are called on the thread of the call that uses them, or, where a read's
// comment says so, on a second thread of that read.
//
// The file changed: the image keeps the file's state at the open (device,
// inode, size, mtime and ctime; on Windows the volume, file index, size,
// last write time and change time: the one definition every entry of the
// reader uses) and compares it at the open's end, after every read and at
// checkUnchanged.  A read that saw a change gives failureFileChanged,
// whatever it read: a chmod, a touch, an append, a truncation, a rewrite in
// place of the same size (also one that keeps mtime, which ctime catches)
// and a rename over the file all do.  An image from memory has no state to
// compare (its bytes must not change while it is open); one from a callback
// asks the callback's `unchanged`, if any.
#ifndef QVT_IMAGE_H
#define QVT_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qvt/axes.h"
#include "qvt/reader.h"

namespace qvt {

// The opened image; its memory comes from OpenOptions::allocator.
struct OpenedImage;

// What an open may use beyond the source.
struct OpenOptions {
    std::size_t structSize = sizeof(OpenOptions);
    // Where the image's memory comes from (its record, the attribute list,
    // the packed code's plane starts, the inflate points) and, unless a
    // read asks otherwise, the memory of every read on it.  Allocator{}:
    // the C library's.  Its context must outlive the image.
    Allocator allocator{};
    // The most the attribute list's storage may take, in bytes (0: no
    // limit): a pair that would pass it ends the attribute pass as a block
    // that cannot be stored does, the pairs before it kept and
    // attributesComplete false.  A host passes the machine's memory, as it
    // does to its reads.
    uint64_t memoryLimit = 0;
    // Asked between pieces of the open's pass over packed data (every 8 Mi
    // pixels of code) and before and after it: false stops the open with
    // failureStopped.  Null: the open goes to its end.
    bool (*keepGoing)(void* context) = nullptr;
    void* keepGoingContext = nullptr;
};

// A caller's object read by offset, for an image held where no file or
// memory of the process's reaches it (an object store read by range
// requests, say).  The open reads only the header, the few bytes at the
// start of the pixel data that size them, and the attribute blocks after
// them; for packed data, whose end only its code tells, the code too.  It
// never reads the pixel data of raw or zlib images.
struct ImageSource {
    std::size_t structSize = sizeof(ImageSource);
    // Reads up to `bytes` bytes at `offset` into `into` and returns how many
    // it read: fewer only at the object's end (0 there), or -1 for an error
    // (the read then fails with failureInvalidData, or failureCannotOpen in
    // the header).  Called on several threads at once when several threads
    // read; it must not throw.
    int64_t (*readAt)(void* context, uint64_t offset, void* into, std::size_t bytes) = nullptr;
    // The object's size in bytes.  No read goes past it.
    uint64_t bytes = 0;
    // Whether the object is still the one opened (its ETag, say); asked
    // after every read and by checkUnchanged: false gives
    // failureFileChanged.  Null: the object never changes.
    bool (*unchanged)(void* context) = nullptr;
    void* context = nullptr;
};

// ---- Opening and closing ----------------------------------------------------
//
// Each open sets *image to the opened image on success and to null on every
// failure, with nothing left allocated.  A null `options` is every default.
// The failures are those of a read of the header and the blocks alone
// (ReadOptions::skipPixels): failureCannotOpen, failureInvalidHeader,
// failureNotSupported, failureInvalidData (pixel data the rest of the file
// cannot hold, or packed code that ends before the image does),
// failureTruncatedData (zlib data without a length), failureNoMemory,
// failureStopped (keepGoing), failureFileChanged (a change during the
// open), and failureBadRequest (options this reader cannot take, a null
// argument).

// The file at `path`, as readImageFile opens it: a regular file only, UTF-8
// on Windows.  The image keeps the file open until it is closed.
ReadFailure openImageFile(const char* path, const OpenOptions* options, OpenedImage** image);

// The caller's binary stream, positioned at the header; it must seek and be
// measured (a pipe gives failureCannotOpen).  The stream stays the caller's
// and must stay open until the image is closed; the image seeks it as it
// reads, reads taking turns.
ReadFailure openImageStream(FILE* stream, const OpenOptions* options, OpenedImage** image);

// `size` bytes at `bytes`, laid out as a file is; they are only read, and
// must stay as they are until the image is closed.  No copy is made.
ReadFailure openImageMemory(const void* bytes, std::size_t size, const OpenOptions* options, OpenedImage** image);

// The caller's object, read through `source` (copied; its context must
// outlive the image).
ReadFailure openImageSource(const ImageSource* source, const OpenOptions* options, OpenedImage** image);

// Releases everything the image holds (closing a file it opened), and the
// image itself; null is ignored.  The record and the list that
// openedRecord and openedAttributes give go with it.
void closeImage(OpenedImage* image);

// ---- What the open found -----------------------------------------------------

// Every field of the image (the header's sizes, scales, date and time from
// the attribute blocks); its pixel pointers are null.  Valid until the
// image is closed.
const ImageRecord& openedRecord(const OpenedImage* image);

// The attribute pairs, newest first, as a whole read gives them.
const AttributeList& openedAttributes(const OpenedImage* image);

// The physical axes (qvt/axes.h) of the record and the pairs.
const ImageAxes& openedAxes(const OpenedImage* image);

// What a host shows beside the record, without arithmetic of its own.
struct ImageFacts {
    std::size_t structSize = sizeof(ImageFacts);
    PixelEncoding encoding = encodingRaw;
    int64_t planeCount = 0;           // nz * nf
    uint64_t planeBytes = 0;          // one plane in the file's pixel type: nx * ny * 2 or 4
    bool attributesComplete = false;  // false when the pass over the blocks
                                      // ended at one it could not read or
                                      // store: the pairs before it are kept
    uint64_t sourceBytes = 0;         // the file's size (or the memory's, the object's)
    // For an image of a file (a path, or a stream over a regular file): its
    // time of last write, as imfinfo's FileModDate shows it.
    bool hasFileTimes = false;
    int64_t modifiedSeconds = 0;  // since 1970-01-01 UTC
    int64_t modifiedNanoseconds = 0;
};

// Fills `facts` up to its structSize; failureBadRequest for a null one or a
// structSize smaller than the first version's.
ReadFailure openedFacts(const OpenedImage* image, ImageFacts* facts);

// Where raw plane `plane` lies in the source: `*offset` (from the start of
// the file, or of the stream, the memory, the object) and `*bytes`, so that
// a host can map it or copy it straight from the file.  Bytes there are
// little-endian pixels of the file's type, line after line.  A host that
// maps them calls checkUnchanged after it has used them.
// failureBadPlanes for a plane the image does not have; failureBadRequest
// for an image that is not raw.
ReadFailure rawPlaneSpan(const OpenedImage* image, uint32_t plane, uint64_t* offset, uint64_t* bytes);

// failureNone when the file is as it was at the open (by the one
// definition above), failureFileChanged when it is not or the system cannot
// tell.  Always failureNone for memory.
ReadFailure checkUnchanged(const OpenedImage* image);

// ---- Reading ---------------------------------------------------------------------

// What one read reads and what it may take.
struct PlaneRequest {
    std::size_t structSize = sizeof(PlaneRequest);
    // The planes, numbered from 0 (of nz * nf), in the order given, repeats
    // allowed: plane planes[i] goes to the buffer's lines i * ny on.  Null:
    // every plane in file order, the whole image.  A plane the image does
    // not have gives failureBadPlanes, and a choice of more lines than an
    // int32 counts failureInvalidHeader, before anything is read.  A choice
    // that begins with every plane in file order is read as the whole image
    // is (a zlib stream inflated in one piece); the planes after those are
    // copied.
    const uint32_t* planes = nullptr;
    std::size_t planeCount = 0;
    // true: the pixels as doubles (8 bytes each), float pixels widened and
    // 16-bit pixels taken as unsigned, as readqvk reads them; false: the
    // file's float32 or uint16, in host order.
    bool asDoubles = false;
    // The most memory the read's pixels and the host's result may take
    // together, in bytes (0: no limit), with the host's own bytes per pixel
    // besides them (8 for a host that widens into a matrix of doubles):
    // failureNoMemory with ReadDetails' bytes, before anything is read.
    uint64_t memoryLimit = 0;
    uint32_t hostBytesPerPixel = 0;
    // true: everything happens on the calling thread.  Otherwise a read of
    // doubles may decode on a second thread, as ReadOptions::singleThread
    // says.
    bool singleThread = false;
    // Asked between pieces of the read, as ReadOptions::keepGoing is (see
    // its comment for the gaps between calls): false stops the read with
    // failureStopped.  May be called on the read's second thread.
    bool (*keepGoing)(void* context) = nullptr;
    void* keepGoingContext = nullptr;
    // readPlanes and streamPlanes only: the read's buffer from the host
    // (zero-filled, of the bytes asked, on the calling thread; null gives
    // failureNoMemory) instead of the image's allocator.  readPlanesInto,
    // which has the caller's memory already, refuses it.
    void* (*providePixels)(void* context, std::size_t bytes) = nullptr;
    void* provideContext = nullptr;
};

// What a read tells beside its failure.
struct ReadDetails {
    std::size_t structSize = sizeof(ReadDetails);
    // With failureNoMemory from the request's memoryLimit, or from memory
    // given that is too small: the bytes the read needs and those it had.
    // 0 and 0 otherwise.
    uint64_t bytesNeeded = 0;
    uint64_t bytesAvailable = 0;
    // The lines the read's buffer holds: ny per plane asked for (for
    // streamPlanes, the one plane's).
    int32_t bufferLines = 0;
};

// The bytes a read of `request` puts in memory: nx * ny * planes asked for,
// times 2 or 4 (the file's pixels) or 8 (doubles).  The failures of the
// request's plane checks, or failureBadRequest.
ReadFailure planeReadBytes(const OpenedImage* image, const PlaneRequest* request, uint64_t* bytes);

// Reads the planes of `request` into the caller's `into`, which holds
// `intoBytes` bytes (at least planeReadBytes; fewer give failureNoMemory
// with ReadDetails' bytes, before anything is read).  On failure the
// memory holds anything.  `details` may be null.
ReadFailure readPlanesInto(OpenedImage* image, const PlaneRequest* request, void* into, std::size_t intoBytes,
                           ReadDetails* details);

// The pixels of a read in memory the reader took: from the request's
// providePixels (then the host's: release leaves it alone) or from the
// image's allocator.
struct ImagePixels {
    void* pixels = nullptr;
    std::size_t bytes = 0;
    bool fromHost = false;
    Allocator allocator{};  // where memory not from the host goes back to
};

// Reads the planes of `request` into memory of the host's providePixels or
// of the image's allocator, asked once for planeReadBytes (at least one
// pixel's), which `*pixels` then names whatever the read gave: the caller
// releases it with releasePixels.  `details` may be null.
ReadFailure readPlanes(OpenedImage* image, const PlaneRequest* request, ImagePixels* pixels, ReadDetails* details);

// Gives back memory of the allocator that readPlanes took, and clears
// `*pixels`; host memory stays the host's.
void releasePixels(ImagePixels* pixels);

// ---- Opening and reading in one call ------------------------------------------
//
// The open of the same source and readPlanes of `request` in one call: on
// success *image is the opened image and *pixels the read's memory (from the
// request's providePixels or the allocator, released with releasePixels),
// `details` (which may be null) as readPlanes fills it.  For packed data and
// a request of the file's pixels that begins with every plane in file order
// (null planes among them), the open's pass over the code decodes into the
// read's memory, so that each byte of code is decoded once; every other
// read is readPlanes after the open (doubles too, whose read of packed data
// decodes on a second thread while the calling one widens).  The failures are those of the open and then of
// readPlanes of the same request, in that order (the open's for data the
// open refuses, then the request's checks and memory limit, then the
// read's); on any failure *image is null and nothing is left allocated.
// providePixels is called once the header is read, with *image naming the
// image being opened, whose openedRecord gives the sizes already (the
// fields of the attribute blocks come at the open's end).
ReadFailure openImageFileAndRead(const char* path, const OpenOptions* options, const PlaneRequest* request,
                                 OpenedImage** image, ImagePixels* pixels, ReadDetails* details);
ReadFailure openImageStreamAndRead(FILE* stream, const OpenOptions* options, const PlaneRequest* request,
                                   OpenedImage** image, ImagePixels* pixels, ReadDetails* details);
ReadFailure openImageMemoryAndRead(const void* bytes, std::size_t size, const OpenOptions* options,
                                   const PlaneRequest* request, OpenedImage** image, ImagePixels* pixels,
                                   ReadDetails* details);
ReadFailure openImageSourceAndRead(const ImageSource* source, const OpenOptions* options, const PlaneRequest* request,
                                   OpenedImage** image, ImagePixels* pixels, ReadDetails* details);

// Where streamPlanes hands each plane: `pixels` holds nx * ny pixels of the
// request's form, the reader's (valid until the call returns).  Returning
// false stops the read: failureStopped.  It must not throw.
struct PlaneTaker {
    bool (*takePlane)(void* context, uint32_t plane, const void* pixels);
    void* context;
};

// Hands every plane of `request` to `taker`, one at a time in file order,
// each once however often it is asked for, through one plane's buffer
// (from the host's providePixels when set, once, or from the allocator).
// The failure is a whole read's of the same planes, or failureStopped; a
// failure may come after some planes were handed on, which the host must
// then drop.
ReadFailure streamPlanes(OpenedImage* image, const PlaneRequest* request, const PlaneTaker& taker,
                         ReadDetails* details);

}  // namespace qvt

#endif  // QVT_IMAGE_H
