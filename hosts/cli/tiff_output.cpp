#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#if defined(QVT_CLI_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qvt/checked_size.h>

#include "field_listing.h"
#include "output_formats.h"
#include "output_tags.h"
#include "platform_files.h"
#include "qvt_version.h"
#include "tiff_metadata.h"

namespace qvt::cli {

namespace {

// Classic TIFF addresses 32 bits of file; BigTIFF is chosen when the worst
// size of the output comes within this of it.
constexpr uint64_t kClassicTiffBytes = uint64_t{1} << 32;
constexpr uint64_t kClassicTiffMargin = uint64_t{16} << 20;
// Bytes of tags and strip tables per page, at most.
constexpr uint64_t kPageOverheadBytes = 4096;
// Strips of about this size.
constexpr uint64_t kStripBytes = uint64_t{1} << 20;
// Deflate strips of about this size, as tifffile writes them: deflate's
// search costs more per byte on long inputs (a 32 MiB image at level 6 takes
// 2.5 times as long in pieces of 1 MiB as in pieces of 8 KiB), and small
// strips are what the compression runs in parallel on.  libtiff's own
// default, 8 KiB, makes the file some 6% larger.
constexpr uint64_t kDeflateStripBytes = uint64_t{64} << 10;
// The deflate level of every strip: zlib's default, as libtiff and tifffile
// use.
constexpr int kDeflateLevel = 6;
// Strips compressed at once, at most, so that the compressed copies held
// stay a few MiB whatever the page.
constexpr uint64_t kDeflateBatchBytes = uint64_t{4} << 20;
// A thread compresses at least this many strips of a batch, or its start
// costs more than it saves.
constexpr std::size_t kStripsPerThread = 4;

// libtiff reports through a process-wide handler; each thread keeps the
// first message of its own output, and errno as it was then: the first
// says what went wrong (a write refused by the system), the later ones only
// what could not be finished after it.
thread_local std::string firstTiffError;
thread_local int firstTiffErrno = 0;

void keepTiffError(const char* module, const char* format, va_list arguments) {
    const int reason = errno;
    if (!firstTiffError.empty()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    firstTiffError = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    firstTiffErrno = reason;
}

// The system's reason when libtiff's first failure came with one, else
// libtiff's own words; a failure of memory (libtiff's allocations set errno
// to ENOMEM) is told as one.
OutputError tiffFailure(int fallbackErrno) {
    if (firstTiffErrno != 0 && !firstTiffError.empty())
        return {std::strerror(firstTiffErrno), firstTiffErrno == ENOMEM};
    if (!firstTiffError.empty()) return {firstTiffError, false};
    if (fallbackErrno != 0) return {std::strerror(fallbackErrno), fallbackErrno == ENOMEM};
    return {"write error", false};
}

// What could not be done for want of memory.
OutputError noMemoryError(const char* what) { return {what, true}; }

void ignoreTiffWarning(const char*, const char*, va_list) {}

struct HandlersInstalled {
    HandlersInstalled() {
        TIFFSetErrorHandler(keepTiffError);
        TIFFSetWarningHandler(ignoreTiffWarning);
    }
};

uint16_t tiffCompressionTag(TiffCompression compression) {
    switch (compression) {
        case TiffCompression::none:
            return COMPRESSION_NONE;
        case TiffCompression::deflate:
            return COMPRESSION_ADOBE_DEFLATE;
        case TiffCompression::zstd:
            return COMPRESSION_ZSTD;
        case TiffCompression::lzw:
            return COMPRESSION_LZW;
    }
    return COMPRESSION_NONE;
}

// The largest the output can be: LZW may grow incompressible data by half,
// deflate and zstd by a little.  UINT64_MAX when the sum does not fit.
uint64_t worstOutputBytes(uint64_t pixelBytes, uint64_t pages, uint64_t descriptionBytes, TiffCompression compression) {
    const uint64_t growth = compression == TiffCompression::lzw    ? pixelBytes / 2
                            : compression == TiffCompression::none ? 0
                                                                   : pixelBytes / 64;
    const uint64_t bytesPerStrip = compression == TiffCompression::deflate ? kDeflateStripBytes : kStripBytes;
    uint64_t strips = 0, pageBytes = 0, stripBytes = 0, total = 0;
    if (!qvt::checkedAdd(pixelBytes / bytesPerStrip, pages, &strips) ||
        !qvt::checkedMultiply(pages, kPageOverheadBytes, &pageBytes) ||
        !qvt::checkedMultiply<uint64_t>(strips, 16, &stripBytes) || !qvt::checkedAdd(pixelBytes, growth, &total) ||
        !qvt::checkedAdd(total, pageBytes, &total) || !qvt::checkedAdd(total, stripBytes, &total) ||
        !qvt::checkedAdd(total, descriptionBytes, &total))
        return UINT64_MAX;
    return total;
}

bool littleEndianHost() {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// A strip's compressed bytes, in the C library's memory: a strip thread that
// cannot have it gets a null pointer to report, never an exception to carry
// out of the thread.
class DeflatedStrip {
  public:
    DeflatedStrip() = default;
    DeflatedStrip(const DeflatedStrip&) = delete;
    DeflatedStrip& operator=(const DeflatedStrip&) = delete;
    ~DeflatedStrip() { std::free(bytes_); }

    // Room for `bytes`, the bytes held before lost; false without memory.
    bool reserve(std::size_t bytes) {
        if (bytes <= capacity_) return true;
        std::free(bytes_);
        bytes_ = static_cast<unsigned char*>(std::malloc(bytes));
        capacity_ = bytes_ != nullptr ? bytes : 0;
        size_ = 0;
        return bytes_ != nullptr;
    }
    unsigned char* data() { return bytes_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    void setSize(std::size_t size) { size_ = size; }

  private:
    unsigned char* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// One strip as a zlib stream (what TIFF's deflate compression holds),
// alone: the bytes depend on the strip only, never on the thread or on how
// many run.  Each strip thread keeps its compressor for the whole file:
// making one per strip cost an allocation of about half a MiB each time.
// Nothing here throws.
class StripCompressor {
  public:
    StripCompressor() = default;
    StripCompressor(const StripCompressor&) = delete;
    StripCompressor& operator=(const StripCompressor&) = delete;
    ~StripCompressor() {
#if defined(QVT_CLI_LIBDEFLATE)
        if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
#else
        if (started_) deflateEnd(&stream_);
#endif
    }

    // Makes the compressor, once; false without memory for it.
    bool ready() {
#if defined(QVT_CLI_LIBDEFLATE)
        if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(kDeflateLevel);
        return compressor_ != nullptr;
#else
        if (!started_) started_ = deflateInit(&stream_, kDeflateLevel) == Z_OK;
        return started_;
#endif
    }

    // False without memory (for the compressor or for the bytes).
    bool compress(const char* strip, std::size_t size, DeflatedStrip* out) {
        if (!ready()) return false;
#if defined(QVT_CLI_LIBDEFLATE)
        if (!out->reserve(libdeflate_zlib_compress_bound(compressor_, size))) return false;
        const std::size_t written = libdeflate_zlib_compress(compressor_, strip, size, out->data(), out->capacity());
        out->setSize(written);
        return written > 0;
#else
        if (deflateReset(&stream_) != Z_OK) return false;
        if (!out->reserve(deflateBound(&stream_, static_cast<uLong>(size)))) return false;
        const std::size_t room = std::min<std::size_t>(out->capacity(), UINT32_MAX);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strip));
        stream_.avail_in = static_cast<uInt>(size);
        stream_.next_out = out->data();
        stream_.avail_out = static_cast<uInt>(room);
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
        out->setSize(room - stream_.avail_out);
        return true;
#endif
    }

  private:
#if defined(QVT_CLI_LIBDEFLATE)
    libdeflate_compressor* compressor_ = nullptr;
#else
    z_stream stream_{};
    bool started_ = false;
#endif
};

}  // namespace

bool tiffCanWrite(TiffCompression compression) { return TIFFIsCODECConfigured(tiffCompressionTag(compression)) != 0; }

void writeDescriptionJson(const PageSet& pages, const TextSink& sink) {
    OrderedJson after = OrderedJson::object();
    OrderedJson& planes = after["Pages"] = OrderedJson::array();
    for (uint32_t plane : pages.planeNumbers) planes.push_back(plane);
    writeListingJson(pages.source, pages.facts, after, {false, 0}, sink);
}

std::string descriptionJson(const PageSet& pages) {
    return textOf([&pages](const TextSink& sink) { writeDescriptionJson(pages, sink); });
}

// What every page of the file shares, found once when it is opened.
struct TiffOutput::State {
    TIFF* tiff = nullptr;
    const PageSet* pages = nullptr;
    TiffCompression compression = TiffCompression::none;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytesPerSample = 0;
    uint64_t rowBytes = 0;
    uint64_t pageCount = 0;
    uint32_t rowsPerStrip = 0;
    std::string description;
    std::optional<std::string> dateTime;
    double resolutionX = 0.0;
    double resolutionY = 0.0;
    uint16_t resolutionUnit = RESUNIT_CENTIMETER;
    bool directoryFirst = false;
    std::string software;
    // A strip's copy, for libtiff's encoders, which may swap the bytes of
    // the buffer they are given: the page's pixels are the reader's, or a
    // plane kept for a later page.
    std::vector<char> strip;
    // Deflate strips compressed here, on up to `stripThreads` threads, and
    // written as they are: a batch of them at a time.
    unsigned stripThreads = 1;
    std::vector<DeflatedStrip> deflated;
    std::vector<char> stripDone;                                // of the batch: 1 compressed, 0 not
    std::vector<std::unique_ptr<StripCompressor>> compressors;  // one per strip thread

    // The strips `first` on, `count` of them, of a page at `pixels`,
    // compressed and written in order; false on a failure, with *error set
    // when it is not libtiff's.
    bool writeDeflatedStrips(const char* pixels, uint32_t first, uint32_t count, OutputError* error);

    // Flushes and closes; the first failure, or none.
    std::optional<OutputError> finish(bool ok) {
        TIFFFlush(tiff);
        const int savedErrno = errno;
        TIFFClose(tiff);  // closes the descriptor
        tiff = nullptr;
        if (!ok || !firstTiffError.empty()) return tiffFailure(savedErrno);
        return std::nullopt;
    }
};

bool TiffOutput::State::writeDeflatedStrips(const char* pixels, uint32_t first, uint32_t count, OutputError* error) {
    const unsigned threads =
        static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(stripThreads, count / kStripsPerThread)));
    std::vector<std::thread> helpers;
    try {
        if (deflated.size() < count) deflated = std::vector<DeflatedStrip>(count);
        stripDone.assign(count, 0);
        while (compressors.size() < threads) compressors.push_back(std::make_unique<StripCompressor>());
        helpers.reserve(threads - 1);
    } catch (const std::bad_alloc&) {
        *error = noMemoryError("the strips cannot be compressed");
        return false;
    }
    // Each thread takes the next strip no thread has taken, with the
    // compressor of its own number: every strip is compressed once, by one
    // thread, whatever number of threads start (this one alone, if no other).
    std::atomic<uint32_t> next{0};
    const auto compress = [&](std::size_t number) {
        StripCompressor& compressor = *compressors[number];
        // A thread without a compressor takes no strip: the others do them.
        if (!compressor.ready()) return;
        for (uint32_t k = next.fetch_add(1, std::memory_order_relaxed); k < count;
             k = next.fetch_add(1, std::memory_order_relaxed)) {
            const uint64_t row = uint64_t{first + k} * rowsPerStrip;
            const uint64_t rows = std::min<uint64_t>(rowsPerStrip, height - row);
            if (!compressor.compress(pixels + row * rowBytes, static_cast<std::size_t>(rows * rowBytes), &deflated[k]))
                return;  // without memory for its bytes: the strip stays undone, and the page fails
            stripDone[k] = 1;
        }
    };
    for (unsigned t = 1; t < threads; ++t) {
        // A thread that cannot start (no thread, or no memory for its
        // state) leaves the strips to the others.
        try {
            helpers.emplace_back(compress, t);
        } catch (const std::exception&) {
            break;
        }
    }
    compress(0);
    for (std::thread& helper : helpers) helper.join();
    // Joined: what each thread wrote is seen here.
    for (uint32_t k = 0; k < count; ++k)
        if (stripDone[k] == 0) {
            *error = noMemoryError("the strips cannot be compressed");
            return false;
        }
    for (uint32_t k = 0; k < count; ++k) {
        DeflatedStrip& bytes = deflated[k];
        if (TIFFWriteRawStrip(tiff, first + k, bytes.data(), static_cast<tmsize_t>(bytes.size())) < 0) return false;
    }
    return true;
}

TiffOutput::TiffOutput() = default;

TiffOutput::~TiffOutput() {
    if (state_ != nullptr && state_->tiff != nullptr) TIFFClose(state_->tiff);
}

bool TiffOutput::open(int fd, const PageSet& pages, TiffCompression compression, TiffFlavor flavor,
                      unsigned stripThreads, OutputError* error) {
    try {
        return start(fd, pages, compression, flavor, stripThreads, error);
    } catch (const std::bad_alloc&) {
        // The descriptor is libtiff's once the file is started.
        if (state_ != nullptr && state_->tiff != nullptr) {
            TIFFClose(state_->tiff);
            state_->tiff = nullptr;
        } else {
            ::close(fd);
        }
        *error = noMemoryError("the TIFF file cannot be started");
        return false;
    }
}

bool TiffOutput::start(int fd, const PageSet& pages, TiffCompression compression, TiffFlavor flavor,
                       unsigned stripThreads, OutputError* error) {
    static const HandlersInstalled handlers;
    state_ = std::make_unique<State>();
    State& state = *state_;
    const qvt::ImageRecord& record = pages.facts.record;
    state.pages = &pages;
    state.compression = compression;
    state.width = static_cast<uint32_t>(record.nx);
    state.height = static_cast<uint32_t>(record.ny);
    state.bytesPerSample = record.isFloat ? 4 : 2;
    state.pageCount = pages.planeNumbers.size();
    // The reader has checked that one plane fits; the size of all the pages,
    // which no buffer holds, is checked here.
    uint64_t pageBytes = 0, allBytes = 0;
    if (!qvt::checkedMultiply<uint64_t>(state.width, state.bytesPerSample, &state.rowBytes) ||
        !qvt::checkedMultiply<uint64_t>(state.rowBytes, state.height, &pageBytes) ||
        !qvt::checkedMultiply(pageBytes, state.pageCount, &allBytes)) {
        ::close(fd);
        *error = {"the image's size does not fit in 64 bits", false};
        return false;
    }
    TiffMetadata metadata = tiffMetadata(flavor, pages, compression != TiffCompression::none);
    state.description = std::move(metadata.description);
    const bool big = worstOutputBytes(allBytes, state.pageCount, state.description.size(), compression) >
                     kClassicTiffBytes - kClassicTiffMargin;

    firstTiffError.clear();
    firstTiffErrno = 0;
    errno = 0;
    const int tiffFd = tiffDescriptor(fd);
    if (tiffFd == -1) {
        *error = {std::string("cannot start the TIFF file: ") + std::strerror(errno), errno == ENOMEM};
        return false;
    }
    state.tiff = TIFFFdOpen(tiffFd, pages.source.c_str(), big ? "w8l" : "wl");
    if (state.tiff == nullptr) {
        closeTiffDescriptor(tiffFd);
        *error = tiffFailure(errno);
        error->reason = "cannot start the TIFF file: " + error->reason;
        return false;
    }
    state.dateTime = tiffDateTime(record, pages.facts.list);
    state.resolutionX = metadata.resolutionX;
    state.resolutionY = metadata.resolutionY;
    // Only for ImageJ, which reads no BigTIFF: there the arrays of strip
    // offsets, of 32 bits while they are 0, could need 64 once written.
    state.directoryFirst = flavor == TiffFlavor::imagej && !big;
    state.resolutionUnit = metadata.resolutionUnit == ResolutionUnit::none ? RESUNIT_NONE : RESUNIT_CENTIMETER;
    state.software = std::string("qvt ") + QVT_VERSION_TEXT;
    state.stripThreads = std::max(1u, stripThreads);
    const uint64_t stripBytes = compression == TiffCompression::deflate ? kDeflateStripBytes : kStripBytes;
    state.rowsPerStrip = static_cast<uint32_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(state.height, stripBytes / std::max<uint64_t>(state.rowBytes, 1))));
    return true;
}

// The tags of page `page`, and its directory first where the flavour wants
// it; false on a failure, with *error set and the file closed.
bool TiffOutput::startPage(std::size_t page, OutputError* error) {
    if (state_ == nullptr || state_->tiff == nullptr) {
        *error = {"the TIFF file is not open", false};
        return false;
    }
    State& state = *state_;
    TIFF* const tiff = state.tiff;
    const qvt::ImageRecord& record = state.pages->facts.record;
    const uint64_t pageCount = state.pageCount;
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, pageCount > 1 ? FILETYPE_PAGE : 0);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, state.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, state.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(state.bytesPerSample * 8));
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, record.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, tiffCompressionTag(state.compression));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, state.rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, state.software.c_str());
    if (pageCount > 1)
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(std::min<uint64_t>(page, 65535)),
                     static_cast<uint16_t>(std::min<uint64_t>(pageCount, 65535)));
    if (page == 0) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, state.description.c_str());
    if (state.dateTime) TIFFSetField(tiff, TIFFTAG_DATETIME, state.dateTime->c_str());
    if (state.resolutionX > 0.0 || state.resolutionY > 0.0) {
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, state.resolutionUnit);
        if (state.resolutionX > 0.0) TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(state.resolutionX));
        if (state.resolutionY > 0.0) TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(state.resolutionY));
    }
    // The page's directory goes before its pixels (and is written again in
    // place once they are).  tifffile takes an uncompressed ImageJ file
    // whose second directory lies past the first page's pixels and all the
    // others' for one whose pixels are one block, as ImageJ's own files
    // are, and reads them so; libtiff's directory after each page lies past
    // two pages' pixels only.  (ImageJ itself does so where the description
    // says images=, which uncompressed files of qvt leave out.)
    if (state.directoryFirst && !TIFFCheckpointDirectory(tiff)) {
        *error = state.finish(false).value_or(OutputError{"write error", false});
        return false;
    }
    return true;
}

bool TiffOutput::writePage(std::size_t page, const void* pixels, OutputError* error) {
    if (!startPage(page, error)) return false;
    State& state = *state_;
    TIFF* const tiff = state.tiff;
    // Uncompressed, the buffer's little-endian samples are the strip itself
    // (the file is little-endian too): written as they are, without
    // libtiff's copy.  Otherwise libtiff swaps nothing on a little-endian
    // host either, and its encoders only read the strip, so that only a
    // big-endian host needs the strip's own copy.
    const bool raw = state.compression == TiffCompression::none && littleEndianHost();
    const bool copied = !raw && !littleEndianHost();
    const char* const pagePixels = static_cast<const char*>(pixels);
    bool ok = true;
    // Deflate strips are compressed here, in parallel, and written raw; on a
    // big-endian host libtiff's encoder takes the swapped copy instead.
    if (state.compression == TiffCompression::deflate && littleEndianHost() && state.height > 0) {
        const uint32_t strips = (state.height - 1) / state.rowsPerStrip + 1;
        const uint64_t batchStrips = std::max<uint64_t>(
            1, kDeflateBatchBytes / (uint64_t{state.rowsPerStrip} * std::max<uint64_t>(state.rowBytes, 1)));
        OutputError deflateError;
        for (uint32_t first = 0; first < strips && ok; first += static_cast<uint32_t>(batchStrips)) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(batchStrips, strips - first));
            ok = state.writeDeflatedStrips(pagePixels, first, count, &deflateError);
        }
        if (!ok && !deflateError.reason.empty()) {
            state.finish(false);
            *error = deflateError;
            return false;
        }
        if (ok && !TIFFWriteDirectory(tiff)) ok = false;
        if (ok && firstTiffError.empty()) return true;
        *error = state.finish(false).value_or(OutputError{"write error", false});
        return false;
    }
    for (uint32_t row = 0, strip = 0; row < state.height && ok; row += state.rowsPerStrip, ++strip) {
        const uint64_t rows = std::min<uint64_t>(state.rowsPerStrip, state.height - row);
        const char* from = pagePixels + uint64_t{row} * state.rowBytes;
        const std::size_t size = static_cast<std::size_t>(rows * state.rowBytes);
        char* data = const_cast<char*>(from);  // libtiff's signature; the bytes are only read
        if (copied) {
            state.strip.assign(from, from + size);
            data = state.strip.data();
        }
        const tmsize_t written = raw ? TIFFWriteRawStrip(tiff, strip, data, static_cast<tmsize_t>(size))
                                     : TIFFWriteEncodedStrip(tiff, strip, data, static_cast<tmsize_t>(size));
        if (written < 0) ok = false;
    }
    if (ok && !TIFFWriteDirectory(tiff)) ok = false;
    if (ok && firstTiffError.empty()) return true;
    *error = state.finish(false).value_or(OutputError{"write error", false});
    return false;
}

bool tiffCopiesRawPlanes(TiffCompression compression) {
    return compression == TiffCompression::none && littleEndianHost();
}

bool TiffOutput::copyPage(std::size_t page, int input, uint64_t offset, OutputError* error) {
    if (state_ == nullptr || !tiffCopiesRawPlanes(state_->compression)) {
        *error = {"the pages cannot be copied", false};
        return false;
    }
    if (!startPage(page, error)) return false;
    State& state = *state_;
    TIFF* const tiff = state.tiff;
    // The strips go through one buffer of a strip, the same bytes and the
    // same calls of libtiff as from a plane in memory: the file is the same.
    const std::size_t stripBytes = static_cast<std::size_t>(uint64_t{state.rowsPerStrip} * state.rowBytes);
    try {
        if (state.strip.size() < stripBytes) state.strip.resize(stripBytes);
    } catch (const std::bad_alloc&) {
        state.finish(false);
        *error = noMemoryError("a strip cannot be copied");
        return false;
    }
    bool ok = true;
    for (uint32_t row = 0, strip = 0; row < state.height && ok; row += state.rowsPerStrip, ++strip) {
        const uint64_t rows = std::min<uint64_t>(state.rowsPerStrip, state.height - row);
        const std::size_t size = static_cast<std::size_t>(rows * state.rowBytes);
        for (std::size_t done = 0; done < size;) {
            const uint64_t at = offset + uint64_t{row} * state.rowBytes + done;
            const int64_t got = readAt(input, state.strip.data() + done, size - done, at);
            if (got <= 0) {
                const int reason = got < 0 ? errno : 0;
                state.finish(false);
                *error = {reason != 0 ? std::string("cannot read the input: ") + std::strerror(reason)
                                      : "the input ended before its pixel data",
                          reason == ENOMEM};
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        if (TIFFWriteRawStrip(tiff, strip, state.strip.data(), static_cast<tmsize_t>(size)) < 0) ok = false;
    }
    if (ok && !TIFFWriteDirectory(tiff)) ok = false;
    if (ok && firstTiffError.empty()) return true;
    *error = state.finish(false).value_or(OutputError{"write error", false});
    return false;
}

bool TiffOutput::close(OutputError* error) {
    if (state_ == nullptr || state_->tiff == nullptr) {
        *error = {"the TIFF file is not open", false};
        return false;
    }
    const std::optional<OutputError> failure = state_->finish(true);
    if (!failure) return true;
    *error = *failure;
    return false;
}

}  // namespace qvt::cli
