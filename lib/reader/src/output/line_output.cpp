#include "output/line_output.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "tunables.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qvt {

namespace {

size_t lineBytesOf(const LineOutput& output) { return output.nx * (output.isFloat ? sizeof(float) : sizeof(uint16_t)); }

// The buffer's line for line `within` of the plane asked for at `slot`.
size_t bufferLineOf(const LineOutput& output, const PlaneSlot& slot, int32_t within) {
    return static_cast<size_t>(slot.position) * static_cast<size_t>(output.ny) + static_cast<size_t>(within);
}

// Every line of the buffer gets its bytes once, whether copied or widened.
void placeLines(const LineOutput& output, size_t toLine, size_t lines, const uint8_t* pixels) {
    const size_t count = lines * output.nx;
    if (output.asDoubles) {
        widenToDoubles(pixels, count, output.isFloat, reinterpret_cast<double*>(output.buffer) + toLine * output.nx,
                       output.pastCaches);
    } else {
        std::memcpy(output.buffer + toLine * lineBytesOf(output), pixels, lines * lineBytesOf(output));
    }
}

template <typename Pixel>
void widenScalar(const uint8_t* pixels, size_t count, double* out) {
    // Element by element through memcpy, so that the pixels need no
    // alignment; compilers turn this into vector code.
    for (size_t i = 0; i < count; ++i) {
        Pixel value;
        std::memcpy(&value, pixels + i * sizeof value, sizeof value);
        out[i] = static_cast<double>(value);
    }
}

#if defined(__SSE2__) || defined(_M_X64)
// Eight pixels at a time, stored past the caches: the doubles of a large
// image are far more than the caches hold, and a store that bypasses them
// need not first read the line it overwrites.  `out` is 16-byte aligned.
void streamWords(const uint8_t* pixels, size_t count, double* out) {
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i + 8 <= count; i += 8) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 2 * i));
        const __m128i low = _mm_unpacklo_epi16(words, zero);
        const __m128i high = _mm_unpackhi_epi16(words, zero);
        _mm_stream_pd(out + i, _mm_cvtepi32_pd(low));
        _mm_stream_pd(out + i + 2, _mm_cvtepi32_pd(_mm_unpackhi_epi64(low, low)));
        _mm_stream_pd(out + i + 4, _mm_cvtepi32_pd(high));
        _mm_stream_pd(out + i + 6, _mm_cvtepi32_pd(_mm_unpackhi_epi64(high, high)));
    }
}

void streamFloats(const uint8_t* pixels, size_t count, double* out) {
    for (size_t i = 0; i + 4 <= count; i += 4) {
        const __m128 floats = _mm_loadu_ps(reinterpret_cast<const float*>(pixels + 4 * i));
        _mm_stream_pd(out + i, _mm_cvtps_pd(floats));
        _mm_stream_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(floats, floats)));
    }
}
#endif

}  // namespace

void widenToDoubles(const uint8_t* pixels, size_t count, int32_t isFloat, double* out, bool pastCaches) {
    const size_t pixelBytes = isFloat ? sizeof(float) : sizeof(uint16_t);
    size_t done = 0;
#if defined(__SSE2__) || defined(_M_X64)
    if (pastCaches) {
        // Up to the first 16-byte boundary of `out` in the plain way, then
        // whole groups past the caches, then the rest.
        if (reinterpret_cast<uintptr_t>(out) % 16 != 0 && count > 0) done = 1;
        const size_t group = isFloat ? 4 : 8;
        const size_t streamed = (count - done) / group * group;
        if (done > 0) isFloat ? widenScalar<float>(pixels, done, out) : widenScalar<uint16_t>(pixels, done, out);
        if (isFloat)
            streamFloats(pixels + done * pixelBytes, streamed, out + done);
        else
            streamWords(pixels + done * pixelBytes, streamed, out + done);
        _mm_sfence();
        done += streamed;
    }
#else
    (void)pastCaches;
#endif
    if (isFloat)
        widenScalar<float>(pixels + done * pixelBytes, count - done, out + done);
    else
        widenScalar<uint16_t>(pixels + done * pixelBytes, count - done, out + done);
}

void widenAllToDoubles(const uint8_t* pixels, size_t count, int32_t isFloat, double* out, bool threads) {
    const size_t pixelBytes = isFloat ? sizeof(float) : sizeof(uint16_t);
    // count * 8 fits: the doubles are the host's buffer.
    const bool large = count >= kStoresPastCachesBytes / sizeof(double);
    if (!large) {
        widenToDoubles(pixels, count, isFloat, out, false);
        return;
    }
    const unsigned cores = threads ? std::thread::hardware_concurrency() : 1;
    const size_t parts = std::max<size_t>(1, std::min<size_t>(kWidenThreads, cores));
    // Parts of a multiple of 8 doubles, so that each starts as aligned as
    // `out` and its stores past the caches start where they would.
    const size_t step = (count / parts + 7) / 8 * 8;
    std::thread helpers[kWidenThreads];
    size_t from = step;  // the calling thread widens the first part
    for (size_t k = 1; k < parts && from < count; ++k, from += step) {
        const size_t n = std::min(step, count - from);
        try {
            helpers[k] = std::thread([=] { widenToDoubles(pixels + from * pixelBytes, n, isFloat, out + from, true); });
        } catch (...) {
            widenToDoubles(pixels + from * pixelBytes, n, isFloat, out + from, true);
        }
    }
    widenToDoubles(pixels, std::min(step, count), isFloat, out, true);
    for (std::thread& helper : helpers)
        if (helper.joinable()) helper.join();
}

const PlaneSlot* firstSlotOf(const LineOutput& output, uint32_t plane) {
    return std::lower_bound(output.slots, output.slots + output.slotCount, plane,
                            [](const PlaneSlot& s, uint32_t p) { return s.plane < p; });
}

bool keepsLine(const LineOutput& output, int32_t line) {
    if (output.slots == nullptr) return true;
    const uint32_t plane = static_cast<uint32_t>(line / output.ny);
    const PlaneSlot* slot = firstSlotOf(output, plane);
    return slot != output.slots + output.slotCount && slot->plane == plane;
}

uint8_t* firstPlaceOf(const LineOutput& output, int32_t fileLine, int32_t* lines) {
    if (output.stream != nullptr) {
        const int32_t within = fileLine % output.ny;
        *lines = std::min(*lines, output.ny - within);
        return output.buffer + static_cast<size_t>(within) * lineBytesOf(output);
    }
    if (output.slots == nullptr) return output.buffer + static_cast<size_t>(fileLine) * lineBytesOf(output);
    const int32_t within = fileLine % output.ny;
    *lines = std::min(*lines, output.ny - within);
    const PlaneSlot* slot = firstSlotOf(output, static_cast<uint32_t>(fileLine / output.ny));
    return output.buffer + bufferLineOf(output, *slot, within) * lineBytesOf(output);
}

bool linesPlaced(const LineOutput& output, int32_t firstLine, int32_t count) {
    if (output.stream != nullptr) {
        // Lines arrive in file order and a plane's buffer is handed on when
        // its last line is in: every line before it in the plane came first.
        PlaneStream& stream = *output.stream;
        if (count <= 0 || output.ny <= 0) return true;
        stream.linesIn = int64_t{firstLine} + count;
        if ((firstLine + count) % output.ny != 0) return true;
        const uint32_t plane = static_cast<uint32_t>((firstLine + count - 1) / output.ny);
        if (!stream.takePlane(stream.context, plane, output.buffer)) stream.stopped = true;
        return !stream.stopped;
    }
    if (output.slots == nullptr || count <= 0 || output.nx == 0) return true;
    const size_t lineBytes = lineBytesOf(output);
    const int32_t within = firstLine % output.ny;
    const PlaneSlot* const end = output.slots + output.slotCount;
    const PlaneSlot* const first = firstSlotOf(output, static_cast<uint32_t>(firstLine / output.ny));
    const uint8_t* const from = output.buffer + bufferLineOf(output, *first, within) * lineBytes;
    for (const PlaneSlot* slot = first + 1; slot != end && slot->plane == first->plane; ++slot)
        std::memcpy(output.buffer + bufferLineOf(output, *slot, within) * lineBytes, from,
                    static_cast<size_t>(count) * lineBytes);
    return true;
}

bool handOnTheRest(const LineOutput& output, int64_t planeCount) {
    PlaneStream& stream = *output.stream;
    const size_t lineBytes = lineBytesOf(output);
    const int64_t ny = output.ny;
    const auto handOn = [&](int64_t plane) {
        if (stream.stopped || (plane + 1) * ny <= stream.linesIn) return;  // stopped, or came whole
        // A plane of zeros is a piece of the read, between which the host
        // may stop it.
        if (stopAsked(output.stop)) {
            stream.stopped = true;
            return;
        }
        // The lines of the plane that came are in place; the rest of the
        // buffer may hold an earlier plane's.
        const int64_t came = stream.linesIn > plane * ny ? stream.linesIn - plane * ny : 0;
        std::memset(output.buffer + static_cast<size_t>(came) * lineBytes, 0,
                    static_cast<size_t>(ny - came) * lineBytes);
        if (!stream.takePlane(stream.context, static_cast<uint32_t>(plane), output.buffer)) stream.stopped = true;
        stream.linesIn = (plane + 1) * ny;
    };
    if (output.slots == nullptr) {
        for (int64_t plane = 0; plane < planeCount && !stream.stopped; ++plane) handOn(plane);
    } else {
        for (size_t k = 0; k < output.slotCount && !stream.stopped; ++k)
            if (k == 0 || output.slots[k - 1].plane != output.slots[k].plane) handOn(output.slots[k].plane);
    }
    return !stream.stopped;
}

void putLines(const LineOutput& output, int32_t firstLine, int32_t count, const uint8_t* pixels) {
    if (count <= 0 || output.nx == 0) return;
    if (output.slots == nullptr) {
        placeLines(output, static_cast<size_t>(firstLine), static_cast<size_t>(count), pixels);
        return;
    }
    const size_t lineBytes = lineBytesOf(output);
    const PlaneSlot* const end = output.slots + output.slotCount;
    // Lines of one plane go together to each of its places.
    int32_t line = firstLine;
    while (line < firstLine + count) {
        const uint32_t plane = static_cast<uint32_t>(line / output.ny);
        const int32_t within = line % output.ny;
        const int32_t lines = std::min(output.ny - within, firstLine + count - line);
        const uint8_t* from = pixels + static_cast<size_t>(line - firstLine) * lineBytes;
        for (const PlaneSlot* slot = firstSlotOf(output, plane); slot != end && slot->plane == plane; ++slot)
            placeLines(output, bufferLineOf(output, *slot, within), static_cast<size_t>(lines), from);
        line += lines;
    }
}

}  // namespace qvt
