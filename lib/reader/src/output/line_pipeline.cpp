#include "output/line_pipeline.h"
#include "sys/memory.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "qvt/checked_size.h"
#include "tunables.h"

// The ring, when the decoder runs on a thread of its own:
//   - slots[i] is free (the decoder may fill chunk i), full (handed on, to
//     be put in place) or taken (being put in place); only the mutex's
//     holder changes that, and a chunk's bytes belong to whichever side its
//     state gives it to.
//   - The decoder fills the slots in turn from 0; the threads that put
//     chunks in place (the calling thread, and a helper on machines with
//     cores to spare) take them in the same turn, so every chunk is taken
//     once.  Chunks hold different lines of the buffer, so putting two in
//     place at once writes different memory.
//   - producerDone is set, under the mutex, after the last chunk is full;
//     a thread stops taking once it is set and the next slot to take is not
//     full.
// Without a thread of its own the decoder has one chunk, put in place
// whenever it is full or the decoder moves to a line that does not follow
// it.  A buffer of the file's pixels needs no chunk at all (`direct`): each
// room is the line's first place in it.

namespace qvt {

struct PipelineRing {
    const LineOutput* output;
    size_t lineBytes;
    int32_t lines;  // the most lines the decoder hands on
    bool direct;
    int32_t chunkLines;
    size_t chunkBytes;
    uint8_t* memory;
    bool threaded;

    std::mutex mutex;
    std::condition_variable filled;
    std::condition_variable emptied;
    enum class State { free, full, taken };
    struct Slot {
        int32_t firstLine = 0;
        int32_t lines = 0;
        State state = State::free;
    } slots[kPipelineSlots];
    int fillAt = 0;
    int takeAt = 0;
    bool producerDone = false;
};

namespace {

// Hands the chunk being filled on: straight into place without a second
// thread, else to the calling thread.
void handOnChunk(LineSink* sink) {
    PipelineRing& ring = *sink->ring;
    if (sink->chunk != nullptr && sink->held > 0) {
        if (!ring.threaded) {
            putLines(*ring.output, sink->firstLine, sink->held, sink->chunk);
        } else {
            std::lock_guard<std::mutex> lock(ring.mutex);
            ring.slots[ring.fillAt] = {sink->firstLine, sink->held, PipelineRing::State::full};
            ring.fillAt = (ring.fillAt + 1) % kPipelineSlots;
            ring.filled.notify_all();
        }
    }
    sink->chunk = nullptr;
    sink->held = 0;
}

// Waits for the next slot to be free and starts filling it.
void startChunk(LineSink* sink, int32_t fileLine) {
    PipelineRing& ring = *sink->ring;
    int slot = 0;
    if (ring.threaded) {
        std::unique_lock<std::mutex> lock(ring.mutex);
        ring.emptied.wait(lock, [&ring] { return ring.slots[ring.fillAt].state == PipelineRing::State::free; });
        slot = ring.fillAt;
    }
    sink->chunk = ring.memory + static_cast<size_t>(slot) * ring.chunkBytes;
    sink->held = 0;
    sink->firstLine = fileLine;
}

void finishProducing(PipelineRing* ring, LineSink* sink) {
    handOnChunk(sink);
    if (!ring->threaded) return;
    std::lock_guard<std::mutex> lock(ring->mutex);
    ring->producerDone = true;
    ring->filled.notify_all();
}

// The side that puts chunks in place: takes the next full slot in turn
// until the decoder is done.
void consumeChunks(PipelineRing* ring) {
    using State = PipelineRing::State;
    std::unique_lock<std::mutex> lock(ring->mutex);
    for (;;) {
        ring->filled.wait(lock,
                          [ring] { return ring->slots[ring->takeAt].state == State::full || ring->producerDone; });
        const int at = ring->takeAt;
        if (ring->slots[at].state != State::full) return;
        ring->slots[at].state = State::taken;
        ring->takeAt = (at + 1) % kPipelineSlots;
        const PipelineRing::Slot slot = ring->slots[at];
        lock.unlock();
        putLines(*ring->output, slot.firstLine, slot.lines, ring->memory + static_cast<size_t>(at) * ring->chunkBytes);
        lock.lock();
        ring->slots[at].state = State::free;
        ring->emptied.notify_one();
    }
}

// A helper that puts chunks in place beside the calling thread, where the
// machine has a core for it besides the decoder's and the calling thread's:
// a single core does not fill memory as fast as the memory takes it.
bool wantsHelper() { return std::thread::hardware_concurrency() >= kPipelineHelperMinCores; }

// A line into the ring, 16 bytes at a time where the processor has them:
// memcpy's string instructions slow down badly when the two addresses lie
// close together modulo 4096, as a fixed line buffer and the lines of a
// chunk keep doing.
void copyLine(uint8_t* to, const uint8_t* from, size_t bytes) {
    size_t at = 0;
#if defined(__SSE2__) || defined(_M_X64)
    for (; at + 16 <= bytes; at += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
#endif
    if (at < bytes) std::memcpy(to + at, from + at, bytes - at);
}

}  // namespace

uint8_t* lineRoom(LineSink* sink, int32_t fileLine, int32_t* lines) {
    const PipelineRing& ring = *sink->ring;
    if (ring.direct) {
        *lines = std::max<int32_t>(1, std::min(*lines, ring.lines - fileLine));
        sink->chunk = firstPlaceOf(*ring.output, fileLine, lines);
        sink->firstLine = fileLine;
        return sink->chunk;
    }
    if (sink->chunk != nullptr && (sink->held == ring.chunkLines || fileLine != sink->firstLine + sink->held))
        handOnChunk(sink);
    if (sink->chunk == nullptr) startChunk(sink, fileLine);
    *lines = std::max<int32_t>(1, std::min(*lines, ring.chunkLines - sink->held));
    return sink->chunk + static_cast<size_t>(sink->held) * ring.lineBytes;
}

bool commitLines(LineSink* sink, int32_t lines) {
    const LineOutput& output = *sink->ring->output;
    if (sink->ring->direct) return linesPlaced(output, sink->firstLine, lines) && !stopAsked(output.stop);
    sink->held += lines;
    if (sink->held < sink->ring->chunkLines) return true;
    handOnChunk(sink);
    return !stopAsked(output.stop);
}

bool putOneLine(LineSink* sink, int32_t fileLine, const void* pixels) {
    int32_t lines = 1;
    uint8_t* room = lineRoom(sink, fileLine, &lines);
    copyLine(room, static_cast<const uint8_t*>(pixels), sink->ring->lineBytes);
    return commitLines(sink, 1);
}

ReadResult runLinePipeline(LineProducer produce, void* context, const LineOutput& output, size_t lineBytes,
                           int32_t lines, bool threaded, const Allocator& allocator, ReadCause* cause) {
    PipelineRing ring;
    ring.output = &output;
    ring.lineBytes = lineBytes;
    ring.lines = lines;
    ring.direct = !output.asDoubles;
    LineSink sink{&ring, nullptr, 0, 0};
    ReadResult result = readOk;
    ReadCause producerCause = causeNone;
    ring.threaded = false;
    if (ring.direct) {
        // The file's pixels go straight where they belong, on this thread:
        // there is no chunk, and nothing to widen.
        result = produce(context, &sink, &producerCause);
        if (result == readNoMemory) *cause = producerCause;
        return result;
    }
    // A chunk of about kPipelineChunkBytes, at least one line, at most what
    // the decoder can hand on; one chunk without a second thread.
    // No room at all for a decoder that hands nothing on: an image without
    // lines may declare any width.
    const size_t perChunk = lineBytes > 0 ? std::max<size_t>(1, kPipelineChunkBytes / lineBytes) : 1;
    ring.chunkLines =
        static_cast<int32_t>(std::min<size_t>(perChunk, static_cast<size_t>(std::max<int32_t>(1, lines))));
    ring.chunkBytes = lines > 0 ? static_cast<size_t>(ring.chunkLines) * lineBytes : 0;
    size_t allBytes = 0;
    if (threaded && checkedMultiply(lineBytes, static_cast<size_t>(std::max<int32_t>(0, lines)), &allBytes) &&
        allBytes < kPipelineThreadsMinBytes)
        threaded = false;
    const size_t chunks = threaded ? kPipelineSlots : 1;
    size_t memoryBytes = 0;
    if (!checkedMultiply(ring.chunkBytes, chunks, &memoryBytes)) memoryBytes = SIZE_MAX;
    ring.memory = static_cast<uint8_t*>(allocateZeroed(allocator, memoryBytes > 0 ? memoryBytes : 1, 1));
    if (ring.memory == nullptr) {
        *cause = causeNoMemory;
        return readNoMemory;
    }

    if (threaded) {
        ring.threaded = true;
        std::thread decoder;
        std::thread helper;
        try {
            decoder = std::thread([&] {
                result = produce(context, &sink, &producerCause);
                finishProducing(&ring, &sink);
            });
        } catch (...) {
            ring.threaded = false;  // no thread to be had: decode here
        }
        if (ring.threaded) {
            try {
                if (wantsHelper()) helper = std::thread([&ring] { consumeChunks(&ring); });
            } catch (...) {
                // The calling thread puts every chunk in place alone.
            }
            consumeChunks(&ring);
            if (helper.joinable()) helper.join();
            decoder.join();
        }
    }
    if (!ring.threaded) {
        result = produce(context, &sink, &producerCause);
        finishProducing(&ring, &sink);
    }
    releaseMemory(allocator, ring.memory);
    if (result == readNoMemory) *cause = producerCause;
    return result;
}

}  // namespace qvt
