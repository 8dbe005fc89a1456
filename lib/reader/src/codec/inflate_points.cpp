#include "codec/inflate_points.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "qvt/checked_size.h"
#include "qvt/limits.h"
#include "sys/memory.h"
#include "tunables.h"

namespace qvt {

namespace {

// zlib's memory from the allocator, as the line reads take it.
voidpf allocatorAlloc(voidpf opaque, uInt items, uInt size) {
    return allocateZeroed(*static_cast<const Allocator*>(opaque), items, size);
}
void allocatorFree(voidpf opaque, voidpf address) { releaseMemory(*static_cast<const Allocator*>(opaque), address); }

// The first plane at or after output offset `output` that gets a point: a
// multiple of the stride, plane 0 never (the stream's start is its point).
int64_t planeWaitingAt(const InflatePointRecorder& recorder, uint64_t output) {
    uint64_t plane = output / recorder.planeBytes + (output % recorder.planeBytes != 0 ? 1 : 0);
    if (plane == 0) plane = recorder.stride;
    plane = (plane + recorder.stride - 1) / recorder.stride * recorder.stride;
    return plane < static_cast<uint64_t>(recorder.planeCount) ? static_cast<int64_t>(plane) : -1;
}

// The candidate becomes a point: its window copied out of the scratch.  A
// point that cannot be had is left out (the planes after it are then
// reached from the one before).
void keepCandidate(InflatePointRecorder* recorder) {
    recorder->pending = false;
    if (recorder->count == recorder->capacity) return;
    InflatePoint point = recorder->candidate;
    point.window = static_cast<uint8_t*>(allocateBytes(*recorder->allocator, point.windowBytes));
    if (point.window == nullptr) return;
    std::memcpy(point.window, recorder->scratchWindow, point.windowBytes);
    recorder->points[recorder->count++] = point;
}

void atBoundary(void* context, z_stream_s* stream) {
    InflatePointRecorder& recorder = *static_cast<InflatePointRecorder*>(context);
    const uint64_t output = stream->total_out;
    if (output == 0) return;  // the stream's start
    // A boundary past the waiting plane's start: the one before was its last.
    if (recorder.pending && output > static_cast<uint64_t>(recorder.pendingPlane) * recorder.planeBytes)
        keepCandidate(&recorder);
    const int64_t plane = planeWaitingAt(recorder, output);
    if (plane < 0) return;
    uInt windowBytes = 0;
    if (inflateGetDictionary(stream, recorder.scratchWindow, &windowBytes) != Z_OK) return;
    recorder.candidate = {output, stream->total_in, static_cast<uint8_t>(stream->data_type & 7), windowBytes, nullptr};
    recorder.pending = true;
    recorder.pendingPlane = plane;
}

void atEnd(void* context, z_stream_s* stream) {
    InflatePointRecorder& recorder = *static_cast<InflatePointRecorder*>(context);
    if (recorder.pending) keepCandidate(&recorder);
    recorder.streamOutput = stream->total_out;
    recorder.ended = true;
}

void releasePoints(InflatePoint* points, std::size_t count, const Allocator& allocator) {
    for (std::size_t i = 0; i < count; ++i) releaseMemory(allocator, points[i].window);
    releaseMemory(allocator, points);
}

}  // namespace

void releaseInflatePoints(InflateIndex* index, const Allocator& allocator) {
    releasePoints(index->points, index->count, allocator);
    index->points = nullptr;
    index->count = 0;
    index->verified = false;
}

namespace {

// The planes from one point to the next: the fewest that keep the points of
// `planeCount` planes (after the first, whose point is the stream's start)
// within kMaxInflatePoints.
uint64_t pointStride(int64_t planeCount) {
    const uint64_t planesAfterTheFirst = static_cast<uint64_t>(planeCount - 1);
    return std::max<uint64_t>(1, (planesAfterTheFirst + kMaxInflatePoints - 1) / kMaxInflatePoints);
}

// Gives `points` (`count` of them, sorted, each after the stream's start)
// to `index` unless it has its own already; false when it had.
bool publishPoints(InflateIndex* index, InflatePoint* points, std::size_t count, uint64_t streamOutput) {
    const std::lock_guard<std::mutex> guard(index->lock);
    if (index->verified) return false;
    index->points = points;
    index->count = count;
    index->streamOutput = streamOutput;
    index->verified = true;
    return true;
}

}  // namespace

bool startRecordingPoints(InflatePointRecorder* recorder, const Allocator& allocator, uint64_t planeBytes,
                          int64_t planeCount) {
    *recorder = InflatePointRecorder{};
    // One plane, or planes of no bytes: the stream's start is every plane's.
    if (planeBytes == 0 || planeCount <= 1) return false;
    recorder->stride = pointStride(planeCount);
    recorder->capacity = static_cast<std::size_t>(static_cast<uint64_t>(planeCount - 1) / recorder->stride);
    recorder->allocator = &allocator;
    recorder->planeBytes = planeBytes;
    recorder->planeCount = planeCount;
    recorder->scratchWindow = static_cast<uint8_t*>(allocateBytes(allocator, kInflateWindowBytes));
    recorder->points = static_cast<InflatePoint*>(allocateZeroed(allocator, recorder->capacity, sizeof(InflatePoint)));
    if (recorder->scratchWindow == nullptr || recorder->points == nullptr) {
        releaseMemory(allocator, recorder->scratchWindow);
        releaseMemory(allocator, recorder->points);
        *recorder = InflatePointRecorder{};
        return false;
    }
    return true;
}

BlockObserver pointObserver(InflatePointRecorder* recorder) { return {atBoundary, atEnd, recorder}; }

void finishRecordingPoints(InflatePointRecorder* recorder, ReadResult passResult, InflateIndex* index) {
    const Allocator allocator = *recorder->allocator;
    releaseMemory(allocator, recorder->scratchWindow);
    const bool taken = passResult == readOk && recorder->ended &&
                       publishPoints(index, recorder->points, recorder->count, recorder->streamOutput);
    if (!taken) releasePoints(recorder->points, recorder->count, allocator);
    *recorder = InflatePointRecorder{};
}

bool startWholeStreamPoints(WholeStreamPoints* points, const Allocator& allocator, uint64_t planeBytes,
                            int64_t planeCount, InflateIndex* index) {
    *points = WholeStreamPoints{};
    if (planeBytes == 0 || planeCount <= 1) return false;
    {
        const std::lock_guard<std::mutex> guard(index->lock);
        if (index->verified) return false;
    }
    const uint64_t stride = pointStride(planeCount);
    const std::size_t count = static_cast<std::size_t>(static_cast<uint64_t>(planeCount - 1) / stride);
    points->allocator = &allocator;
    points->index = index;
    points->wanted = static_cast<uint64_t*>(allocateZeroed(allocator, count, sizeof(uint64_t)));
    points->starts = static_cast<BlockStart*>(allocateZeroed(allocator, count, sizeof(BlockStart)));
    if (points->wanted == nullptr || points->starts == nullptr) {
        endWholeStreamPoints(points);
        return false;
    }
    for (std::size_t k = 0; k < count; ++k) points->wanted[k] = (k + 1) * stride * planeBytes;
    points->request = BlockStartRequest{points->wanted, count, points->starts};
    return true;
}

namespace {

// The points of the block starts a whole inflation found, their windows
// from its output; the same start found for several planes is one point.
void keepWholeStreamPoints(void* context, const uint8_t* output, std::size_t outputBytes) {
    WholeStreamPoints& whole = *static_cast<WholeStreamPoints*>(context);
    const Allocator& allocator = *whole.allocator;
    InflatePoint* points =
        static_cast<InflatePoint*>(allocateZeroed(allocator, whole.request.count, sizeof(InflatePoint)));
    if (points == nullptr) return;
    std::size_t count = 0;
    for (std::size_t k = 0; k < whole.request.count; ++k) {
        const BlockStart& start = whole.starts[k];
        if (start.outputOffset == 0 || start.outputOffset > outputBytes) continue;  // the stream's start
        if (count > 0 && points[count - 1].output == start.outputOffset) continue;
        // zlib's form of the place: the bytes taken, and the bits of the
        // last of them that the block starts with.
        const uint64_t bytesTaken = (start.inputBit + 7) / 8;
        InflatePoint point{start.outputOffset, bytesTaken, static_cast<uint8_t>(bytesTaken * 8 - start.inputBit),
                           static_cast<uint32_t>(std::min<uint64_t>(start.outputOffset, kInflateWindowBytes)), nullptr};
        point.window = static_cast<uint8_t*>(allocateBytes(allocator, point.windowBytes));
        if (point.window == nullptr) break;  // the points so far; the planes after reached from the last
        std::memcpy(point.window, output + start.outputOffset - point.windowBytes, point.windowBytes);
        points[count++] = point;
    }
    // The stream's output, as far as the index needs it, is the buffer's:
    // a read past the stream's real end finds it ended, and gives zeros.
    if (!publishPoints(whole.index, points, count, outputBytes)) releasePoints(points, count, allocator);
}

}  // namespace

BlockStartCollector wholeStreamCollector(WholeStreamPoints* points) {
    return {&points->request, keepWholeStreamPoints, points};
}

void endWholeStreamPoints(WholeStreamPoints* points) {
    if (points->allocator != nullptr) {
        releaseMemory(*points->allocator, points->wanted);
        releaseMemory(*points->allocator, points->starts);
    }
    *points = WholeStreamPoints{};
}

namespace {

z_stream* streamOf(PointInflater* inflater) { return static_cast<z_stream*>(inflater->stream); }

void closeStream(PointInflater* inflater) {
    if (inflater->stream == nullptr) return;
    inflateEnd(streamOf(inflater));
    releaseMemory(*inflater->allocator, inflater->stream);
    inflater->stream = nullptr;
}

// The last point at or before `output`; null for the stream's start.
const InflatePoint* pointBefore(const InflateIndex& index, uint64_t output) {
    const InflatePoint* const begin = index.points;
    const InflatePoint* const end = index.points + index.count;
    const InflatePoint* after =
        std::upper_bound(begin, end, output, [](uint64_t at, const InflatePoint& p) { return at < p.output; });
    return after == begin ? nullptr : after - 1;
}

// Opens a stream at `point` (null: the stream's start, with its zlib
// header).  readNoMemory or readInvalidData.
ReadResult openAt(PointInflater* inflater, const InflatePoint* point, ReadCause* cause) {
    closeStream(inflater);
    z_stream* stream = static_cast<z_stream*>(allocateZeroed(*inflater->allocator, 1, sizeof(z_stream)));
    if (stream == nullptr) {
        *cause = causeNoMemory;
        return readNoMemory;
    }
    stream->zalloc = allocatorAlloc;
    stream->zfree = allocatorFree;
    stream->opaque = const_cast<Allocator*>(inflater->allocator);
    const int opened = point == nullptr ? inflateInit(stream) : inflateInit2(stream, -MAX_WBITS);
    if (opened != Z_OK) {
        releaseMemory(*inflater->allocator, stream);
        *cause = causeNoMemory;
        return readNoMemory;
    }
    inflater->stream = stream;
    inflater->ended = false;
    inflater->at = 0;
    inflater->inputAt = 0;
    if (point == nullptr) return readOk;
    inflater->inputAt = point->input;
    if (point->bits > 0) {
        // The bits of the byte before that the next block starts with.
        uint8_t last = 0;
        if (point->input == 0 ||
            !seekTo(inflater->input, static_cast<int64_t>(inflater->index->streamStart + point->input - 1)) ||
            readBytes(inflater->input, &last, 1) != 1 ||
            inflatePrime(stream, point->bits, last >> (8 - point->bits)) != Z_OK)
            return readInvalidData;
    }
    // zlib takes its window from the allocator here.
    const int set = inflateSetDictionary(stream, point->window, point->windowBytes);
    if (set == Z_MEM_ERROR) {
        *cause = causeNoMemory;
        return readNoMemory;
    }
    if (set != Z_OK) return readInvalidData;
    inflater->at = point->output;
    return readOk;
}

// Inflates `bytes` more of the open stream into `out` (null: dropped, through
// the scratch); fewer when the stream ends.
ReadResult inflateMore(PointInflater* inflater, uint8_t* out, std::size_t bytes, std::size_t* got, ReadCause* cause) {
    z_stream* const stream = streamOf(inflater);
    *got = 0;
    while (*got < bytes && !inflater->ended) {
        const std::size_t want = out != nullptr ? bytes - *got : std::min(bytes - *got, kInflateWindowBytes);
        stream->next_out = out != nullptr ? out + *got : inflater->scratch;
        stream->avail_out = static_cast<uInt>(std::min<std::size_t>(want, UINT32_MAX));
        if (stream->avail_in == 0) {
            const uint64_t left =
                inflater->index->streamBytes > inflater->inputAt ? inflater->index->streamBytes - inflater->inputAt : 0;
            const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(left, inflater->chunkBytes));
            std::size_t read = 0;
            if (wanted > 0 &&
                seekTo(inflater->input, static_cast<int64_t>(inflater->index->streamStart + inflater->inputAt)))
                read = readBytes(inflater->input, inflater->chunk, wanted);
            // The stream was whole when the points were made: input that
            // runs out now is a file that changed.
            if (read == 0) return readInvalidData;
            inflater->inputAt += read;
            stream->next_in = inflater->chunk;
            stream->avail_in = static_cast<uInt>(read);
        }
        const uInt before = stream->avail_out;
        const int status = inflate(stream, Z_NO_FLUSH);
        const std::size_t made = before - stream->avail_out;
        *got += made;
        inflater->at += made;
        if (status == Z_STREAM_END) {
            inflater->ended = true;
        } else if (status == Z_MEM_ERROR) {
            *cause = causeNoMemory;
            return readNoMemory;
        } else if (status != Z_OK && !(status == Z_BUF_ERROR && stream->avail_in == 0)) {
            return readInvalidData;
        }
    }
    return readOk;
}

}  // namespace

bool startPointInflater(PointInflater* inflater, SourceReader* input, const InflateIndex& index,
                        const Allocator& allocator) {
    *inflater = PointInflater{};
    inflater->input = input;
    inflater->index = &index;
    inflater->allocator = &allocator;
    inflater->chunkBytes = std::min(kCompressedChunkBytes, std::max<std::size_t>(index.streamBytes, 1));
    inflater->chunk = static_cast<uint8_t*>(allocateBytes(allocator, inflater->chunkBytes));
    inflater->scratch = static_cast<uint8_t*>(allocateBytes(allocator, kInflateWindowBytes));
    if (inflater->chunk == nullptr || inflater->scratch == nullptr) {
        endPointInflater(inflater);
        return false;
    }
    return true;
}

void endPointInflater(PointInflater* inflater) {
    if (inflater->allocator == nullptr) return;
    closeStream(inflater);
    releaseMemory(*inflater->allocator, inflater->chunk);
    releaseMemory(*inflater->allocator, inflater->scratch);
    *inflater = PointInflater{};
}

ReadResult inflateRangeAt(PointInflater* inflater, uint64_t from, uint8_t* out, std::size_t bytes, ReadCause* cause) {
    const InflateIndex& index = *inflater->index;
    std::size_t filled = 0;
    if (from < index.streamOutput) {
        // Go on from where the open stream is when no point lies between.
        const InflatePoint* point = pointBefore(index, from);
        const uint64_t pointOutput = point != nullptr ? point->output : 0;
        if (inflater->stream == nullptr || inflater->ended || inflater->at > from || inflater->at < pointOutput) {
            const ReadResult opened = openAt(inflater, point, cause);
            if (opened != readOk) return opened;
        }
        std::size_t got = 0;
        ReadResult result = inflateMore(inflater, nullptr, static_cast<std::size_t>(from - inflater->at), &got, cause);
        if (result == readOk && inflater->at == from) result = inflateMore(inflater, out, bytes, &filled, cause);
        if (result != readOk) return result;
    }
    if (filled < bytes) std::memset(out + filled, 0, bytes - filled);
    return readOk;
}

}  // namespace qvt
