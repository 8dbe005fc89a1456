// readqvk's reader: turns one QVT image file into an ImageRecord and an
// AttributeList.
//
// The reader's public surface is the headers of qvt/: this one (the
// records, the options, the allocator, the codes and the one-shot entries),
// which pulls in qvt/limits.h (the worst-case sizes and the memory bounds a
// caller can hold the reader to) and qvt/checked_size.h; qvt/image.h, the
// opened image, which every new host reads through; qvt/vocabulary.h (the
// names and texts every host shows); qvt/axes.h (the physical axes); and
// qvt/page_memory.h (large buffers in 2 MiB pages, for a host's allocator).
// The hosts and the tests of the reader's behaviour include these and
// nothing else of the reader; they pull in no MATLAB, Octave, Python or
// other host header, so the reader builds and runs without a host.
//
// The entries here read a file in one go; each runs the steps of an opened
// image (qvt/image.h) over an image of its own, in the order of the file.
//
// A QVT image file is a 256-byte header, the pixel data (raw, packed delta
// code or one zlib stream) and, up to the end of the file, tagged attribute
// blocks.  Every multi-byte number in it is little-endian.
//
// Memory: everything the reader allocates comes from the Allocator the
// caller passes in ReadOptions (the C library's when it passes none) and goes
// back to it.  Nothing is kept between calls: there is no global state, and
// the reader never prints.  The names of its results and of its record's
// fields, as every host shows them, are in qvt/vocabulary.h.
#ifndef QVT_READER_H
#define QVT_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qvt/limits.h"

namespace qvt {

// The result of the one-shot entries: 0 for success, 1 to 8 for failures.
// The MEX module prints the code with its message ("ReadQVT (lib) error #4:
// Invalid data!"), so the numbers are part of its behaviour.  Code 5 stands
// for three causes (ReadCause); ReadReport::failure names each failure.  The
// entries of qvt/image.h give the failure by name (ReadFailure) alone.
enum ReadResult : int {
    readOk = 0,
    readCannotOpen = 1,     // the file cannot be opened or is not a regular
                            // file, or the stream cannot seek or be measured
    readInvalidHeader = 2,  // short header, or sizes no buffer can hold
    readNotSupported = 3,   // reserved word not 0, unknown pack mode, image
                            // type above 5, or float pixels in packed code
    readInvalidData = 4,    // pixel data missing, short, malformed or unreadable,
                            // or a file that changed while it was read
    readNoMemory = 5,       // one of the causes of ReadCause
    readBadPlanes = 6,      // a plane asked for in ReadOptions::planes that
                            // the file does not have; never from a full read
    readStopped = 7,        // a read stopped by its host: ReadOptions::
                            // keepGoing (any read), or a streamed read's
                            // PlaneSink
    readBadRequest = 8,     // a request the reader cannot take: a record of
                            // qvt/image.h of a size it does not know, a null
                            // argument; never from the entries of this header
};

// How the pixel data is stored: the header's pack mode, whose values these
// are.
enum PixelEncoding : int {
    encodingRaw = 0,
    encodingPacked = 1,
    encodingCompressed = 2,
};

// Why a read ended with readNoMemory, which stands for three different
// things, or with readInvalidData because the file changed while it was
// read.  Every other result reports causeNone.
enum ReadCause : int {
    causeNone = 0,
    causeNoMemory = 1,       // the host gave no memory
    causeTruncatedData = 2,  // the zlib stream ends before its end: no length,
                             // a length of 0 or less, or input that runs out
    causeTooMuchData = 3,    // the zlib stream holds more pixels than the image
    causeFileChanged = 4,    // with readInvalidData: the file's state
                             // (device, inode, size, mtime or ctime) differs
                             // after the read from what it was at the open
};

// Where the reader's memory comes from.  A value-initialised Allocator{}
// (allocateZeroed null) is the C library's calloc, malloc and free.
// Otherwise allocateZeroed and release must be set; allocate may be null, and
// zero-filled memory is taken instead.  `context` is passed to each call as
// it is.
//
// allocateZeroed returns `count * size` zero-filled bytes, or null when none
// can be had (also when the product overflows); the reader relies on the
// zero fill.  allocate returns `bytes` bytes (at least one) whose content is
// unspecified, or null: for buffers the reader fills itself before it reads
// them, where zero-filling would cost a pass over memory that a host such as
// Octave (whose mxCalloc writes every byte) would have to fault in.  release
// gives back memory of either; null is ignored.  None of them may throw.
// Every call is made on the thread that called the reader.
struct Allocator {
    void* (*allocateZeroed)(void* context, std::size_t count, std::size_t size);
    void* (*allocate)(void* context, std::size_t bytes);
    void (*release)(void* context, void* pointer);
    void* context;
};

// Every way a read can fail, by name: the code and, for readNoMemory, the
// cause in one.  qvt/vocabulary.h gives each its texts.  The one failure of
// the entries of qvt/image.h; ReadResult and ReadCause stay for the entries
// of this header (and readqvk's line).
enum ReadFailure : int {
    failureNone = 0,
    failureCannotOpen,     // readCannotOpen
    failureInvalidHeader,  // readInvalidHeader
    failureNotSupported,   // readNotSupported
    failureInvalidData,    // readInvalidData
    failureNoMemory,       // readNoMemory, causeNoMemory
    failureTruncatedData,  // readNoMemory, causeTruncatedData
    failureTooMuchData,    // readNoMemory, causeTooMuchData
    failureBadPlanes,      // readBadPlanes
    failureFileChanged,    // readInvalidData, causeFileChanged
    failureStopped,        // readStopped
    failureBadRequest,     // readBadRequest
};

// The failure of a code and its cause; failureNone for readOk.
ReadFailure failureOf(ReadResult result, ReadCause cause);

// What a read may take, beyond the file.  A value-initialised ReadOptions{}
// sets no limit.
struct ReadOptions {
    // The most memory the pixel buffer and the host's result may take
    // together, in bytes; 0: no limit.  A host passes the machine's physical
    // memory (physicalMemoryBytes), as MATLAB's own array-size limit does, so
    // that a file can never make the session allocate more than there is.
    // The attribute list's storage takes what is left beside them (a
    // streamed read: beside its one plane; skipPixels: all of it): a pair
    // that would pass it ends the attribute pass as a block that cannot be
    // stored does, the pairs before it kept and attributesComplete false.
    uint64_t memoryLimit;
    // The bytes per pixel the host allocates for its result besides the pixel
    // buffer (8 for a matrix of doubles), counted against memoryLimit.
    uint32_t hostBytesPerPixel;

    // true: the header and the attribute blocks only.  No pixel buffer is
    // allocated and the record names none.  Raw and zlib pixel data are
    // passed over with a seek (a zlib stream is not inflated, so its faults
    // go unseen); packed data is decoded through a buffer of one line, to
    // find where the blocks begin.
    bool skipPixels;

    // The planes to keep, numbered from 0, of the file's nz * nf: plane k is
    // the record's lines k * ny to (k + 1) * ny - 1.  In the order given,
    // repeats allowed: the buffer holds ny * planeCount lines, plane
    // planes[i] from line i * ny on.  Null for every line of the file.  A
    // plane the file does not have gives readBadPlanes, and a choice of more
    // lines than an int32 counts readInvalidHeader, before anything is
    // allocated.  Raw planes are read with a seek to each, once however
    // often it is asked for; packed and zlib data are decoded as one stream,
    // keeping only the planes asked for.  A choice that begins with every
    // plane of the file in file order (planes = {0} of a one-plane file) is
    // read as the whole image is, a zlib stream inflated in one piece, with
    // the same codes and causes; the planes after those are copied.
    const uint32_t* planes;
    size_t planeCount;

    // Memory for the pixel buffer from the host instead of the allocator, so
    // that the pixels are decoded straight into the host's own result.
    // Called at most once, after every check, with the buffer's bytes (at
    // least one pixel's); it returns that many zero-filled bytes, or null
    // (readNoMemory).  It must not throw.  The memory stays the host's: the
    // record's pixel pointers are null again when the read returns.
    void* (*providePixels)(void* context, std::size_t bytes);
    void* provideContext;

    // true: the pixels go to the memory of providePixels (which must then be
    // set; without it the read gives readNoMemory) as doubles, float pixels
    // widened and 16-bit pixels taken as unsigned, in the buffer's order.
    // providePixels is then asked for 8 bytes per pixel.  No pixel buffer of
    // the file's type is kept beside them, except for every line of zlib
    // data, which are inflated into one while the host makes its memory.
    bool pixelsAsDoubles;
    // true: everything happens on the calling thread.  Otherwise a read of
    // doubles may read and decode on a second thread while the calling
    // thread widens what is decoded, or makes its memory; the reader makes
    // every call of the host (the allocator, providePixels) on the calling
    // thread all the same, and uses one thread where no second can be had.
    bool singleThread;

    // Asked between pieces of a read: false stops the read with
    // readStopped, freeing what it allocated.  Null: every read goes to its
    // end.  It is asked before the pixel data, then within them: every 16 MiB
    // of raw pixels and every 8 Mi pixels of packed code (in a whole read,
    // and in the pass over packed code that finds the blocks); after every
    // line or chunk of lines that a read of planes, of doubles or a streamed
    // read hands on; every 16 MiB of zlib's output where zlib inflates a
    // whole image (the fallback after a stream the exact inflater refused).
    // A whole zlib stream that the exact inflater inflates is one piece,
    // asked before and after: the longest gap between two calls is then the
    // inflation of that one stream
    // (qvt_bench's zlib6_16/decode: about 12 ms for the 8 MiB of an image of
    // 2048 by 2048 16-bit pixels), and elsewhere 16 MiB of pixels' work.  It may be called on a read's
    // second thread (see singleThread); it must be quick and must not throw.
    // A host uses it to let its user interrupt a long read.
    bool (*keepGoing)(void* context);
    void* keepGoingContext;

    // Where every allocation of the read comes from; Allocator{} for the C
    // library's.  The record and the list keep a copy, so that
    // releaseImagePixels and freeAttributeList give their memory back to it:
    // its context must outlive them.
    Allocator allocator;
};

// What a read reports beside its code.  Filled on every path.
struct ReadReport {
    ReadCause cause;
    // The failure by name (failureNone on success): the code and the cause
    // in one, whose texts failureText gives.
    ReadFailure failure;
    // When the read was refused by ReadOptions::memoryLimit (readNoMemory,
    // causeNoMemory): the bytes it would have taken and the limit.  0 and 0
    // otherwise.
    uint64_t bytesNeeded;
    uint64_t bytesAvailable;
    // Once the header has passed its checks: the encoding, the number of
    // planes (nz * nf), and the lines the pixel buffer holds (lineCount for a
    // whole read, ny * planeCount with planes, 0 with skipPixels).
    PixelEncoding encoding;
    int64_t planeCount;
    int32_t bufferLines;
    // On success: false when the attribute pass ended at a block that could
    // not be read or stored, so that the list holds only the pairs before it.
    bool attributesComplete;
};

// Factor, offset, label and unit of one axis.  Text fields hold at most 15
// characters and are always NUL-terminated.
struct AxisScale {
    float factor;
    float offset;
    char label[16];
    char unit[16];
};

// One image.  Exactly one of floatPixels / wordPixels is set after a
// successful read that keeps the pixels in the reader's memory (without
// skipPixels or providePixels): nx * ReadReport::bufferLines pixels, line
// after line (every line in file order, or the planes asked for, one after
// the other), pixel x of line k at element k * nx + x.  The buffer comes
// from the read's allocator (kept in `allocator`) and belongs to the caller
// of readImageFile, whatever the result.
struct ImageRecord {
    int32_t isFloat;  // 1: float32 pixels, 0: uint16 pixels
    int32_t nx;       // pixels per line
    int32_t ny;       // lines per plane, already multiplied by the plane factor
    int32_t nz;
    int32_t nf;
    int32_t lineCount;  // ny * nz * nf
    int32_t grid;
    int32_t imageType;
    char date[9];
    char time[9];
    float* floatPixels;
    uint16_t* wordPixels;
    AxisScale scaleX;
    AxisScale scaleY;
    AxisScale scaleI;
    Allocator allocator;  // where the pixel buffer goes back to
};

// One name=value pair: two NUL-terminated texts.
struct AttributeNode {
    char* name;
    char* value;
    AttributeNode* next;
};

// Newest first: the head is the pair of the last block in the file.  The
// nodes and their texts live in `storage`, a few large blocks from
// `allocator` that the list owns (never one allocation per node or text: a
// host such as Octave keeps books on every block it hands out, which would
// cost more than the pairs themselves).  A value-initialised AttributeList{}
// is empty.
struct AttributeList {
    AttributeNode* head;
    void* storage;
    Allocator allocator;  // where the storage goes back to
};

// Reads the file at `path` into `record` and `list`, with the C library's
// allocator.  `path` must name a regular file: a folder, a FIFO, a socket or
// a device gives readCannotOpen at once, without waiting for a writer (on
// Windows a folder, a named pipe or a device such as NUL).  On Windows `path`
// is UTF-8, whatever the ANSI code page, and a name that is not UTF-8 gives
// readCannotOpen; elsewhere it is the bytes of the name.
// `record` should come zeroed (no pixel buffer); `list` must be empty.
// On return the caller owns the pixel buffer the record names and every node
// of the list, whatever the result: release them with releaseImagePixels and
// freeAttributeList.  On readCannotOpen nothing has been touched; when the
// system refused the open itself, errno says why (on Windows set from the
// system's own reason: ENOENT, EACCES also for a file that another program
// holds open without sharing it), for a host to show.
// A file whose state (device, inode, size, mtime or ctime: on Windows the
// volume, file index, size, last write time and change time) differs after
// the read from what it was when it was opened (a file written, truncated,
// chmod'ed or renamed over while it was read, whose pixels and blocks would
// be of neither version) gives readInvalidData with causeFileChanged,
// whatever the read itself gave.  A change within the file system's
// resolution of times that leaves the size as it was goes unseen.
ReadResult readImageFile(const char* path, ImageRecord* record, AttributeList* list);

// The same, with `options`, and `report` (which may be null) telling the
// cause of a failure.
ReadResult readImageFile(const char* path, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                         ReadReport* report);

// The same reading from an open binary stream positioned at the header.  A
// stream that cannot seek or be measured (a pipe) gives readCannotOpen: the
// attribute blocks could not be found without that.  The stream is left open,
// wherever the read left it.  A stream over a regular file is held to its
// state as readImageFile holds a file.  `report` may be null.
ReadResult readImageStream(FILE* file, ImageRecord* record, AttributeList* list, ReadReport* report = nullptr);
ReadResult readImageStream(FILE* file, const ReadOptions& options, ImageRecord* record, AttributeList* list,
                           ReadReport* report);

// Reads an image held in memory: `size` bytes from `bytes`, laid out as a
// file is, with the codes, causes and limits of readImageFile (a few bytes
// less than a header give readInvalidHeader).  The bytes are only read, in
// place, and must stay as they are until the call returns.  `report` may be
// null.
ReadResult readImageMemory(const void* bytes, std::size_t size, const ReadOptions& options, ImageRecord* record,
                           AttributeList* list, ReadReport* report);

// ---- Streamed reads ------------------------------------------------------------
//
// A streamed read keeps no image: it hands the pixels to the host a plane at
// a time, as they are decoded, and holds one plane's buffer of its own (and,
// for packed and zlib data, one line and the decoder's state).  Every byte of
// the pixel data is decoded once.  The attribute blocks, which follow the
// pixel data in the file, are read first, so that the host has every field
// before the first plane: raw and zlib data are passed over with a seek for
// them; packed code, whose end only its code tells, is scanned for them
// (each byte taken once and no pixel kept: the running value is summed
// block by block), which keeps for a choice of planes where each of its
// planes starts, so that only those are decoded.

// Where a streamed read hands what it reads.  Neither callback may throw.
struct PlaneSink {
    // Called once, before any plane, when the header has passed every check
    // and the attribute blocks are read: `record` has every field (its pixel
    // pointers null), `list` every pair, `report` the encoding, the number
    // of planes and attributesComplete.  May be null.  Returning false
    // stops the read: readStopped.
    bool (*begin)(void* context, const ImageRecord& record, const AttributeList& list, const ReadReport& report);
    // Called once for each plane kept, in file order: the planes of
    // ReadOptions::planes, each once however often it is named there, or
    // every plane.  `pixels` holds the plane's record.nx * record.ny pixels
    // (float32 when record.isFloat, else uint16) in host order, line after
    // line, and is the reader's: it is valid until the call returns.
    // Returning false stops the read: readStopped, with nothing left
    // allocated.
    bool (*takePlane)(void* context, uint32_t plane, const void* pixels);
    void* context;
};

// Reads the file at `path` as readImageFile does, but hands its planes to
// `sink` instead of keeping them.  Of `options`: the planes; memoryLimit
// (counted against one plane's buffer and hostBytesPerPixel); keepGoing;
// the allocator; providePixels, which then gives the one plane's buffer the
// sink is handed (asked once, for one plane); pixelsAsDoubles, which hands
// each plane on as nx * ny doubles in that buffer (with providePixels, as a
// whole read of doubles needs it: without, readNoMemory); skipPixels, which
// reads the header and the blocks, calls begin and hands no plane on;
// singleThread, which a streamed read always is.  Returns the code of a
// whole read of the same planes, or readStopped.  A failure after begin may come after some planes
// were handed on: the host must drop what it made of them.  The record and
// the list are the caller's on return, as after readImageFile (the record
// names no pixel buffer).  `report` may be null; its bufferLines are the
// lines of the one plane's buffer.
ReadResult streamImageFile(const char* path, const ReadOptions& options, const PlaneSink& sink, ImageRecord* record,
                           AttributeList* list, ReadReport* report);

// The same from an image in memory, as readImageMemory reads it.
ReadResult streamImageMemory(const void* bytes, std::size_t size, const ReadOptions& options, const PlaneSink& sink,
                             ImageRecord* record, AttributeList* list, ReadReport* report);

// The name of an encoding, as every host shows it: "raw", "packed", "zlib";
// "unknown" for any other value.
const char* encodingName(PixelEncoding encoding);

// The machine's physical memory in bytes, or 0 when it cannot be told.
uint64_t physicalMemoryBytes();

// Releases the record's pixel buffer, if any, and clears both pointers.
void releaseImagePixels(ImageRecord* record);

// Releases every pair and the storage, and leaves the list empty.
void freeAttributeList(AttributeList* list);

}  // namespace qvt

#endif  // QVT_READER_H
