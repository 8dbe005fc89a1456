/*
 * Writes one plane of a page set as a 16-bit grey PNG on a descriptor it is given, with the set's
 * facts as text chunks. writePng gathers the texts and the row buffer, opens a stream on the
 * descriptor and hands both to writePngFile, which drives libpng row by row. Errors inside libpng
 * leave by longjmp, so whatever owns memory is made before the setjmp and belongs to the caller.
 * Failures are noted in PngFailure and PngSink, and writePng turns them into one OutputError once
 * the stream is closed.
 */
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "output_formats.h"
#include "output_tags.h"
#include "qvt_version.h"
#include "text_escape.h"

namespace qvt::cli {

namespace {

// A text longer than this goes into a compressed chunk.
constexpr std::size_t kCompressTextAbove = 1024;

// One object serves as both libpng's error pointer and its memory pointer, so pngError and
// pngAllocate fill the same record.
struct PngFailure {
    char message[256];
    bool noMemory;  // an allocation of libpng's (or of its zlib's) failed
};

// Must not return: libpng takes a return from its error handler as fatal. The message is copied
// first, cut to 255 characters if longer, because the jump abandons the frames it may come from.
void pngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

// Warnings are dropped; a file that drew only warnings counts as written.
void pngWarning(png_structp, png_const_charp) {}

// libpng's memory, and zlib's through it: the C library's, with a failure
// noted, so that it is told as one and not by libpng's words alone.
png_voidp pngAllocate(png_structp png, png_alloc_size_t bytes) {
    void* memory = std::malloc(bytes);
    if (memory == nullptr) static_cast<PngFailure*>(png_get_mem_ptr(png))->noMemory = true;
    return memory;
}

void pngRelease(png_structp, png_voidp memory) { std::free(memory); }

// libpng's own writer reports a failed fwrite as "Write Error" alone; this
// one keeps the system's reason (a full disk, a file size limit).
struct PngSink {
    FILE* file;
    int error;  // errno of the first failed write, or 0
};

void pngWrite(png_structp png, png_bytep data, std::size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    // Cleared because fwrite need not set errno on a short write; a stale value would be reported
    // as the reason. With none set, EIO stands in.
    errno = 0;
    if (std::fwrite(data, 1, length, sink->file) != length) {
        if (sink->error == 0) sink->error = errno != 0 ? errno : EIO;
        png_error(png, "write error");
    }
}

void pngFlush(png_structp png) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    errno = 0;
    if (std::fflush(sink->file) != 0) {
        if (sink->error == 0) sink->error = errno != 0 ? errno : EIO;
        png_error(png, "write error");
    }
}

// Maps min to 0 and max to 65535, rounding to nearest and clamping outside: with min 0 and max 10,
// 2.5 gives 16383.75 and so 16384. NaN becomes 0.
uint16_t mapFloat(float value, const FloatMapping& mapping) {
    if (std::isnan(value)) return 0;
    const double scaled = (static_cast<double>(value) - mapping.min) / (mapping.max - mapping.min) * 65535.0;
    // Written as a negation so that a NaN, such as 0/0 when min equals max and the value is the
    // same, also ends at 0 and never reaches lround.
    if (!(scaled > 0.0)) return 0;
    if (scaled >= 65535.0) return 65535;
    return static_cast<uint16_t>(std::lround(scaled));
}

// The texts of a page: its own few, and the set's, which every page shares
// and libpng copies.
struct Texts {
    // An upper bound on calls of add: pageTexts makes at most six. Beyond the reserve the vector
    // would move its strings and leave the pointers in `values` dangling.
    static constexpr std::size_t kMostOwn = 8;
    std::vector<const char*> keys;
    std::vector<const std::string*> values;
    std::vector<std::string> own;  // reserved, so that `values` may point into it
    Texts() { own.reserve(kMostOwn); }
    // A copy's `values` would still point into the strings of the original.
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;
    void add(const char* key, std::string value) {
        own.push_back(std::move(value));
        share(key, own.back());
    }
    // Keeps only the addresses, so key and value must live until png_set_text has copied them.
    void share(const char* key, const std::string& value) {
        keys.push_back(key);
        values.push_back(&value);
    }
};

void pageTexts(const PageSet& pages, std::size_t page, const std::optional<FloatMapping>& mapping,
               const PngSetTexts& shared, Texts* out) {
    const qvt::ImageRecord& record = pages.facts.record;
    Texts& texts = *out;
    texts.add("Software", std::string("qvt ") + QVT_VERSION_TEXT);
    texts.add("Source", escapeBytes(pages.source, Controls::keep));
    texts.add("Plane",
              std::to_string(pages.planeNumbers[page]) + " of " + std::to_string(pages.facts.image.planeCount));
    if (record.date[0] != '\0') texts.add("Date", escapeBytes(record.date, Controls::keep));
    if (record.time[0] != '\0') texts.add("Time", escapeBytes(record.time, Controls::keep));
    texts.share("Attributes", shared.attributes);
    if (record.isFloat && mapping) {
        char text[160];
        std::snprintf(text, sizeof text, "float values mapped linearly, %.9g to 0 and %.9g to 65535, clamped",
                      mapping->min, mapping->max);
        texts.add("Value mapping", text);
    }
    texts.share("Description", shared.description);
}

// The pairs as name=value lines.
void writeAttributeLines(const PageSet& pages, const TextSink& sink) {
    forEachPair(pages.facts.list, [&sink](const char* name, const char* value) {
        sink(escapeBytes(name, Controls::escape) + "=" + escapeBytes(value, Controls::escape) + "\n");
    });
}

// Pixels per metre when the scale's unit is a length.
uint32_t pixelsPerMetre(const qvt::AxisScale& scale) {
    const std::optional<double> cm = centimetresPerUnit(scale.unit);
    if (!cm || !(scale.factor > 0.0f) || !std::isfinite(scale.factor)) return 0;
    const double perMetre = 100.0 / (static_cast<double>(scale.factor) * *cm);
    // Below 1 the rounded value would be meaningless or 0; the upper limit is the largest integer
    // PNG stores, 2^31 - 1, which also fits a 32-bit long.
    if (!std::isfinite(perMetre) || perMetre < 1.0 || perMetre > 2147483647.0) return 0;
    return static_cast<uint32_t>(std::lround(perMetre));
}

// Everything libpng may jump over is made before setjmp and holds no
// resource of its own.
bool writePngFile(PngSink* sink, const PageSet& pages, const void* pixels, const std::optional<FloatMapping>& mapping,
                  Texts& texts, std::vector<png_text>& chunks, std::vector<uint16_t>& row, PngFailure* failure) {
    const qvt::ImageRecord& record = pages.facts.record;
    const std::size_t width = static_cast<std::size_t>(record.nx);
    const std::size_t height = static_cast<std::size_t>(record.ny);
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, failure, pngError, pngWarning, failure,
                                                pngAllocate, pngRelease);
    if (png == nullptr) {
        std::snprintf(failure->message, sizeof failure->message, "no memory for libpng");
        failure->noMemory = true;
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(failure->message, sizeof failure->message, "no memory for libpng");
        failure->noMemory = true;
        return false;
    }
    // pngError lands here from any later libpng call. `png` and `info` are not changed after this
    // point, so their values are still defined. The stream stays open for writePng to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, pngWrite, pngFlush);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // the reader has bounded the sizes
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const uint32_t ppmX = pixelsPerMetre(record.scaleX);
    const uint32_t ppmY = pixelsPerMetre(record.scaleY);
    // Both axes or neither, as the chunk holds the two together.
    if (ppmX != 0 && ppmY != 0) png_set_pHYs(png, info, ppmX, ppmY, PNG_RESOLUTION_METER);
    // Stays within the capacity writePng reserved, so nothing is allocated or thrown here.
    chunks.resize(texts.keys.size());
    for (std::size_t k = 0; k < texts.keys.size(); ++k) {
        png_text& chunk = chunks[k];
        const std::string& value = *texts.values[k];
        // A text of exactly 1024 bytes stays plain, one of 1025 is compressed.
        chunk.compression = value.size() > kCompressTextAbove ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
        // libpng's signature; it copies the texts and changes none.
        chunk.key = const_cast<char*>(texts.keys[k]);
        chunk.text = const_cast<char*>(value.c_str());
        chunk.itxt_length = value.size();
        chunk.text_length = 0;
        chunk.lang = nullptr;
        chunk.lang_key = nullptr;
    }
    png_set_text(png, info, chunks.data(), static_cast<int>(chunks.size()));
    png_write_info(png, info);
    png_set_swap(png);  // the samples are little-endian in memory, PNG's are big-endian
    const unsigned char* const plane = static_cast<const unsigned char*>(pixels);
    const std::size_t sampleBytes = record.isFloat ? sizeof(float) : sizeof(uint16_t);
    for (std::size_t y = 0; y < height; ++y) {
        const unsigned char* const line = plane + y * width * sampleBytes;
        if (record.isFloat) {
            for (std::size_t x = 0; x < width; ++x) {
                // Copied bytewise, as `pixels` is untyped and need not be aligned for a float.
                float value;
                std::memcpy(&value, line + x * sizeof value, sizeof value);
                // The mapping is present: writePng refuses float pixels without one.
                row[x] = mapFloat(value, *mapping);
            }
        } else {
            std::memcpy(row.data(), line, width * sizeof(uint16_t));
        }
        png_write_row(png, reinterpret_cast<png_const_bytep>(row.data()));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

PngSetTexts pngSetTexts(const PageSet& pages) {
    return {textOf([&pages](const TextSink& sink) { writeAttributeLines(pages, sink); }), descriptionJson(pages)};
}

// Runs the same two writers as the texts themselves, so the count follows any change to their
// content.
uint64_t pngSetTextBytes(const PageSet& pages) {
    return textBytes([&pages](const TextSink& sink) {
        writeAttributeLines(pages, sink);
        writeDescriptionJson(pages, sink);
    });
}

// Takes over `fd` and closes it on every path, so the caller must not. After a failure the file
// may hold a partial image; removing it is left to the caller.
bool writePng(int fd, const PageSet& pages, std::size_t page, const void* pixels,
              const std::optional<FloatMapping>& mapping, const PngSetTexts& shared, OutputError* error) {
    if (pages.facts.record.isFloat && !mapping) {
        close(fd);
        *error = {"float pixels need a mapping to 16 bits", false};
        return false;
    }
    // Everything made before the file is opened on the descriptor, which is
    // closed once, whatever fails.
    Texts texts;
    std::vector<png_text> chunks;
    std::vector<uint16_t> row;
    try {
        pageTexts(pages, page, mapping, shared, &texts);
        chunks.reserve(texts.keys.size());
        // One row of samples, reused for the whole plane.
        row.resize(static_cast<std::size_t>(pages.facts.record.nx));
    } catch (const std::bad_alloc&) {
        close(fd);
        *error = {"the page's texts cannot be made", true};
        return false;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        // Saved before close, which may change errno.
        const int reason = errno;
        close(fd);
        *error = {std::strerror(reason), reason == ENOMEM};
        return false;
    }
    PngFailure failure{};
    PngSink sink{file, 0};
    const bool written = writePngFile(&sink, pages, pixels, mapping, texts, chunks, row, &failure);
    errno = 0;
    // Flushed apart from fclose so that each keeps its own errno; both run even after a failed
    // write, since fclose is what releases the descriptor.
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const int flushErrno = errno;
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    const int closeErrno = errno;
    // Checked first: a failed write also makes `written` false, and libpng's message would hide
    // the system's reason.
    if (sink.error != 0) {
        *error = {std::strerror(sink.error), sink.error == ENOMEM};
        return false;
    }
    if (!written) {
        *error = {failure.message, failure.noMemory};
        return false;
    }
    if (!flushed || !closed) {
        // The earlier failure wins. The reason can be 0 when only ferror reports trouble, hence
        // the plain words below.
        const int reason = !flushed ? flushErrno : closeErrno;
        *error = {reason != 0 ? std::strerror(reason) : "write error", reason == ENOMEM};
        return false;
    }
    return true;
}

}  // namespace qvt::cli
