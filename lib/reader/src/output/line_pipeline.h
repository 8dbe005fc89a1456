// Decoded lines on their way from a decoder to a LineOutput.  A buffer of
// the file's pixels takes them straight where they go: the decoder writes
// each line into its first place, and the plane's other places get copies.
// Doubles go through chunks of whole lines, to be widened from: when a
// second thread can be had, the decoder runs on it and reads and decodes
// the next chunk while the calling thread puts the last one in place;
// otherwise the decoder runs on the calling thread and each chunk is put in
// place as soon as it is full.
//
// The second thread runs the decoder only: it reads the file and writes the
// chunks, which the calling thread allocated before it started.  It never
// calls the allocator, nor anything else of the host's.
#ifndef QVT_READER_OUTPUT_LINE_PIPELINE_H
#define QVT_READER_OUTPUT_LINE_PIPELINE_H

#include <cstddef>
#include <cstdint>

#include "output/line_output.h"
#include "qvt/reader.h"

namespace qvt {

struct PipelineRing;

// The decoder's side: room for lines, and the lines handed on.
struct LineSink {
    PipelineRing* ring;
    uint8_t* chunk;     // the chunk being filled, or the room of the last lineRoom
    int32_t held;       // lines in the chunk so far
    int32_t firstLine;  // the file line of its first line
};

// Room for at least one and at most `*lines` lines from file line
// `fileLine` on, one after the other; `*lines` is set to the lines there is
// room for.
uint8_t* lineRoom(LineSink* sink, int32_t fileLine, int32_t* lines);

// Hands on `lines` lines written at the last lineRoom.  false when the host
// stopped the read (a streamed read's sink, or the output's stop check): the
// decoder then gives readStopped.
bool commitLines(LineSink* sink, int32_t lines);

// Copies one line into the sink: lineRoom, memcpy and commitLines.
bool putOneLine(LineSink* sink, int32_t fileLine, const void* pixels);

// A decoder: writes the lines it decodes through `sink` and gives its result.
using LineProducer = ReadResult (*)(void* context, LineSink* sink, ReadCause* cause);

// Runs `produce` and puts every line it hands on where `output` says:
// straight into a buffer of the file's pixels, or as doubles in chunks of
// about kPipelineChunkBytes.  `lineBytes` is the bytes of one line in the
// file's pixel type, `lines` the most lines the decoder hands on.
// `threaded`: doubles may be decoded on a second thread; false where the
// decoder calls the allocator (zlib's state comes from it) or where the
// caller asks for one thread.  Returns the decoder's result, or
// readNoMemory (with causeNoMemory) when the chunks cannot be had.  Every
// line the decoder handed on before it failed is in place.
ReadResult runLinePipeline(LineProducer produce, void* context, const LineOutput& output, size_t lineBytes,
                           int32_t lines, bool threaded, const Allocator& allocator, ReadCause* cause);

}  // namespace qvt

#endif  // QVT_READER_OUTPUT_LINE_PIPELINE_H
