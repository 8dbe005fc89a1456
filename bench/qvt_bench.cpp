// How fast the reader is against the floor of each job, in one run.
//
// Every image is n by n pixels (n = 2048 and 4096), 16-bit (a level of 1000
// counts with +-20 counts of noise, fixed seed) or float32, made by the
// project's writer, written once to a temporary file and read repeatedly, so
// that the file is in the page cache.  Beside each measurement runs its floor:
//
//   raw        one fread of the whole pixel block into a new buffer, plus the
//              conversion to doubles into another new buffer
//   zlib       zlib's uncompress of the same stream, from memory, into a new
//              buffer; for the zlib reader alone (zlib*/decode), into a
//              buffer that is reused
//   packed     a plain loop adding signed byte differences, from memory, into
//              a new buffer; for the decoder alone (packed16/decode), into a
//              buffer that is reused, as the decoder's own is.  The decoder
//              alone is also measured with each kernel (of plain differences
//              and nibble pairs) this machine runs (packed16/decode:scalar,
//              :sse2, :avx2), from
//              the file and from the file's bytes in memory
//              (packed16/decode-in-memory:...), where no read from the page
//              cache is counted; the best kernel is held to 3e9 pixels/s and
//              1.3 times the plain loop, and also shown against the decoder's
//              reads alone (floor:window-reads, window by window with no
//              decoding), which bound it from below.  packed16-quiet is a
//              camera with +-3 counts of noise, coded nearly all in nibble
//              pairs, decoded from memory with each kernel
//
// Floors and measurements both get new buffers in every iteration, since
// every read of a file fills memory it has never touched before; main makes
// sure that every large buffer is new memory from the system.  On this kind
// of machine the first touch of a page costs about as much as filling it
// several times over, so a floor with a warm buffer would mostly measure the
// page faults it was spared.  The packed and zlib readers are also measured
// alone, into a reused buffer, against their floors into a reused buffer.
//
// After the runs the program prints each measurement as a ratio to its floor
// (floor time / measured time: 1 is as fast as the floor) with the figure it
// is held to.  Bytes per second are output bytes: the pixel buffer for the
// reader, the doubles for the conversion.
#include <benchmark/benchmark.h>

#include <zlib.h>

#ifdef QVT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qvt/reader.h>
#include "bench_images.h"
#include "codec/pixels_compressed.h"
#include "codec/pixels_packed.h"
#include "output/line_output.h"
#include "qvt_encoders.h"
#include "qvt_writer.h"
#include "tunables.h"

using namespace qvt;

namespace {

const int kSizes[] = {2048, 4096};
const int kAttributeCounts[] = {100, 1000, 10000};

// ---------------------------------------------------------------------------
// Files, made once per process.

struct BenchFile {
    std::unique_ptr<TempFile> file;
    size_t fileBytes = 0;
};

void warmPageCache(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    std::vector<char> chunk(1 << 20);
    while (std::fread(chunk.data(), 1, chunk.size(), file) == chunk.size()) {
    }
    std::fclose(file);
}

const BenchFile& imageFile(BenchEncoding encoding, int n) {
    static std::map<std::pair<int, int>, BenchFile> files;
    BenchFile& entry = files[{static_cast<int>(encoding), n}];
    if (!entry.file) {
        const Bytes content = makeImageFile(encoding, n);
        entry.fileBytes = content.size();
        entry.file = std::make_unique<TempFile>(content);
        warmPageCache(entry.file->path);
    }
    return entry;
}

const BenchFile& attributeFile(int blockCount) {
    static std::map<int, BenchFile> files;
    BenchFile& entry = files[blockCount];
    if (!entry.file) {
        const Bytes content = makeAttributeFile(blockCount);
        entry.fileBytes = content.size();
        entry.file = std::make_unique<TempFile>(content);
        warmPageCache(entry.file->path);
    }
    return entry;
}

// A packed file of a quiet camera (+-3 counts of noise): nearly all of its
// code is nibble pairs, where the other packed file is nearly all plain
// differences.
const BenchFile& quietPackedFile(int n) {
    static std::map<int, BenchFile> files;
    BenchFile& entry = files[n];
    if (!entry.file) {
        HeaderFields fields;
        fields.packMode = 1;
        fields.nx = n;
        fields.ny = n;
        Bytes content = makeHeader(fields);
        appendPackedPixels(content, cameraWords(n, n, 3));
        entry.fileBytes = content.size();
        entry.file = std::make_unique<TempFile>(content);
        warmPageCache(entry.file->path);
    }
    return entry;
}

// The zlib stream of a compressed file: everything after the header and the
// length field, since the benchmark files carry no attribute blocks.
Bytes zlibStreamOf(BenchEncoding encoding, int n) {
    const BenchFile& entry = imageFile(encoding, n);
    Bytes content(entry.fileBytes);
    FILE* file = std::fopen(entry.file->path.c_str(), "rb");
    if (file == nullptr || std::fread(content.data(), 1, content.size(), file) != content.size()) std::abort();
    std::fclose(file);
    return Bytes(content.begin() + 260, content.end());
}

size_t pixelCount(int n) { return static_cast<size_t>(n) * static_cast<size_t>(n); }
size_t bytesPerPixel(BenchEncoding encoding) { return encodingIsFloat(encoding) ? 4 : 2; }

// ---------------------------------------------------------------------------
// The reader's own widening of a pixel buffer to doubles (reader/line_output.h).
void pixelsToDoubles(const ImageRecord& record, double* out) {
    const size_t count = static_cast<size_t>(record.nx) * static_cast<size_t>(record.lineCount);
    const uint8_t* pixels = record.isFloat ? reinterpret_cast<const uint8_t*>(record.floatPixels)
                                           : reinterpret_cast<const uint8_t*>(record.wordPixels);
    widenToDoubles(pixels, count, record.isFloat, out, count * sizeof(double) >= kStoresPastCachesBytes);
}

// The double matrix the gateway creates: zero-filled, as the host's
// mxCreateDoubleMatrix gives it.
double* newDoubleMatrix(size_t count) { return static_cast<double*>(std::calloc(count, sizeof(double))); }

// providePixels of a read of doubles: a new zero-filled matrix, as the host
// makes "Data".
void* provideNewMatrix(void* context, size_t bytes) {
    double** matrix = static_cast<double**>(context);
    *matrix = newDoubleMatrix(bytes / sizeof(double));
    return *matrix;
}

void readOrFail(benchmark::State& state, const std::string& path, ImageRecord* record, AttributeList* list) {
    *record = ImageRecord{};
    *list = AttributeList{};
    const ReadResult result = readImageFile(path.c_str(), record, list);
    if (result != readOk) state.SkipWithError(("readImageFile failed with code " + std::to_string(result)).c_str());
}

void setOutput(benchmark::State& state, size_t outputBytes, size_t pixels) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(outputBytes));
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(pixels), benchmark::Counter::kIsIterationInvariantRate);
}

// ---------------------------------------------------------------------------
// Measurements.

// readImageFile alone: the pixel buffer is the output.
void benchRead(benchmark::State& state, BenchEncoding encoding, int n) {
    const std::string path = imageFile(encoding, n).file->path;
    for (auto _ : state) {
        ImageRecord record;
        AttributeList list;
        readOrFail(state, path, &record, &list);
        benchmark::DoNotOptimize(record.wordPixels);
        benchmark::DoNotOptimize(record.floatPixels);
        releaseImagePixels(&record);
        freeAttributeList(&list);
    }
    setOutput(state, pixelCount(n) * bytesPerPixel(encoding), pixelCount(n));
}

// The C++ side of one readqvk call: readImageFile decoding and widening the
// pixels straight into a new double matrix (pixelsAsDoubles), with its
// threads.
void benchReadAndConvert(benchmark::State& state, BenchEncoding encoding, int n) {
    const std::string path = imageFile(encoding, n).file->path;
    for (auto _ : state) {
        ImageRecord record{};
        AttributeList list{};
        double* doubles = nullptr;
        ReadOptions options{};
        options.pixelsAsDoubles = true;
        options.providePixels = provideNewMatrix;
        options.provideContext = &doubles;
        if (readImageFile(path.c_str(), options, &record, &list, nullptr) != readOk)
            state.SkipWithError("readImageFile of doubles failed");
        benchmark::DoNotOptimize(doubles);
        benchmark::ClobberMemory();
        std::free(doubles);
        freeAttributeList(&list);
    }
    setOutput(state, pixelCount(n) * sizeof(double), pixelCount(n));
}

// The file of `entry` as a source: its stream, or (`inMemory`) its bytes read
// into `content`.
bool openBenchSource(const BenchFile& entry, bool inMemory, Bytes* content, FILE** file, ByteSource* source) {
    *file = std::fopen(entry.file->path.c_str(), "rb");
    if (*file == nullptr) return false;
    if (!inMemory) return setUpStreamSource(*file, source);
    content->resize(entry.fileBytes);
    const bool read = std::fread(content->data(), 1, content->size(), *file) == content->size();
    std::fclose(*file);
    *file = nullptr;
    if (read) setUpMemorySource(content->data(), content->size(), source);
    return read;
}

// The packed decoder alone: readPackedPixels with `kernel` from offset 256 of
// an open stream into a pixel buffer that is reused, so that no allocation is
// counted.  The stream is the file, or (`inMemory`) the file's bytes in
// memory, so that no read from the page cache is counted either: the plain
// loop it is held to reads its differences from memory too.
void benchPackedDecode(benchmark::State& state, int n, PackedKernel kernel, bool inMemory, bool quiet = false) {
    const BenchFile& entry = quiet ? quietPackedFile(n) : imageFile(BenchEncoding::packedWord, n);
    ImageRecord record{};
    record.nx = n;
    record.ny = n;
    record.nz = 1;
    record.nf = 1;
    record.lineCount = n;
    record.wordPixels = static_cast<uint16_t*>(std::calloc(pixelCount(n), sizeof(uint16_t)));
    Bytes content;
    FILE* file = nullptr;
    ByteSource source;
    SourceReader reader;
    reader.source = &source;
    const bool opened = openBenchSource(entry, inMemory, &content, &file, &source);
    if (!packedKernelAvailable(kernel)) {
        state.SkipWithError("the kernel is not available here");
    } else if (!opened || record.wordPixels == nullptr) {
        state.SkipWithError("cannot open the file");
    } else {
        for (auto _ : state) {
            seekTo(&reader, 256);
            if (readPackedPixels(&reader, &record, kernel) != readOk) state.SkipWithError("readPackedPixels failed");
            benchmark::DoNotOptimize(record.wordPixels);
            benchmark::ClobberMemory();
        }
    }
    if (file != nullptr) std::fclose(file);
    std::free(record.wordPixels);
    setOutput(state, pixelCount(n) * sizeof(uint16_t), pixelCount(n));
}

// What the packed decoder's reads cost on their own: the file's code, window
// by window, through refillWindow as the decoder takes it, with no decoding.
// The decoder from the file can be no faster than this.
void floorPackedWindowReads(benchmark::State& state, int n, bool inMemory) {
    const BenchFile& entry = imageFile(BenchEncoding::packedWord, n);
    Bytes content;
    FILE* file = nullptr;
    ByteSource source;
    SourceReader reader;
    reader.source = &source;
    if (!openBenchSource(entry, inMemory, &content, &file, &source)) {
        state.SkipWithError("cannot open the file");
    } else {
        PackedWindow window{};
        for (auto _ : state) {
            seekTo(&reader, 256);
            while (refillWindow(&reader, &window) != 0) benchmark::DoNotOptimize(window.bytes[0]);
        }
    }
    if (file != nullptr) std::fclose(file);
    setOutput(state, pixelCount(n) * sizeof(uint16_t), pixelCount(n));
}

// The zlib reader alone: readCompressedPixels from offset 256 of an open file
// into a pixel buffer that is reused.
void benchCompressedDecode(benchmark::State& state, BenchEncoding encoding, int n) {
    const std::string path = imageFile(encoding, n).file->path;
    ImageRecord record{};
    record.isFloat = encodingIsFloat(encoding) ? 1 : 0;
    record.nx = n;
    record.ny = n;
    record.nz = 1;
    record.nf = 1;
    record.lineCount = n;
    void* pixels = std::calloc(pixelCount(n), bytesPerPixel(encoding));
    if (record.isFloat)
        record.floatPixels = static_cast<float*>(pixels);
    else
        record.wordPixels = static_cast<uint16_t*>(pixels);
    FILE* file = std::fopen(path.c_str(), "rb");
    ByteSource source;
    SourceReader reader;
    reader.source = &source;
    if (file == nullptr || pixels == nullptr || !setUpStreamSource(file, &source)) {
        state.SkipWithError("cannot open the file");
    } else {
        for (auto _ : state) {
            seekTo(&reader, 256);
            ReadCause cause = causeNone;
            if (readCompressedPixels(&reader, &record, &cause) != readOk)
                state.SkipWithError("readCompressedPixels failed");
            benchmark::DoNotOptimize(pixels);
            benchmark::ClobberMemory();
        }
    }
    if (file != nullptr) std::fclose(file);
    std::free(pixels);
    setOutput(state, pixelCount(n) * bytesPerPixel(encoding), pixelCount(n));
}

// The conversion alone, from a pixel buffer read once.  `fresh`: into a new
// zero-filled matrix each time, as the gateway does; otherwise into one
// matrix that is reused (the conversion's own speed).
void benchConvert(benchmark::State& state, BenchEncoding encoding, int n, bool fresh) {
    ImageRecord record{};
    AttributeList list{};
    if (readImageFile(imageFile(encoding, n).file->path.c_str(), &record, &list) != readOk) {
        state.SkipWithError("readImageFile failed");
        return;
    }
    double* reused = fresh ? nullptr : newDoubleMatrix(pixelCount(n));
    if (reused != nullptr) pixelsToDoubles(record, reused);  // its pages are in memory from here on
    for (auto _ : state) {
        double* doubles = fresh ? newDoubleMatrix(pixelCount(n)) : reused;
        pixelsToDoubles(record, doubles);
        benchmark::DoNotOptimize(doubles);
        benchmark::ClobberMemory();
        if (fresh) std::free(doubles);
    }
    std::free(reused);
    releaseImagePixels(&record);
    freeAttributeList(&list);
    setOutput(state, pixelCount(n) * sizeof(double), pixelCount(n));
}

void benchAttributes(benchmark::State& state, int blockCount) {
    const BenchFile& entry = attributeFile(blockCount);
    const std::string path = entry.file->path;
    for (auto _ : state) {
        ImageRecord record;
        AttributeList list;
        readOrFail(state, path, &record, &list);
        benchmark::DoNotOptimize(list.head);
        releaseImagePixels(&record);
        freeAttributeList(&list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(entry.fileBytes - 256));
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(blockCount), benchmark::Counter::kIsIterationInvariantRate);
}

// ---------------------------------------------------------------------------
// Floors.

// Open, seek past the header, one fread of the pixel block into a new buffer;
// with `convert`, the conversion to doubles into a new buffer too.
void floorFread(benchmark::State& state, BenchEncoding encoding, int n, bool convert) {
    const std::string path = imageFile(encoding, n).file->path;
    const size_t pixels = pixelCount(n);
    const size_t pixelBytes = pixels * bytesPerPixel(encoding);
    const bool isFloat = encodingIsFloat(encoding);
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "rb");
        void* buffer = std::malloc(pixelBytes);
        if (file == nullptr || buffer == nullptr || std::fseek(file, 256, SEEK_SET) != 0 ||
            std::fread(buffer, 1, pixelBytes, file) != pixelBytes)
            state.SkipWithError("fread failed");
        std::fclose(file);
        if (convert) {
            double* doubles = static_cast<double*>(std::malloc(pixels * sizeof(double)));
            if (isFloat) {
                const float* in = static_cast<const float*>(buffer);
                for (size_t i = 0; i < pixels; ++i) doubles[i] = in[i];
            } else {
                const uint16_t* in = static_cast<const uint16_t*>(buffer);
                for (size_t i = 0; i < pixels; ++i) doubles[i] = in[i];
            }
            benchmark::DoNotOptimize(doubles);
            benchmark::ClobberMemory();
            std::free(doubles);
        }
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    setOutput(state, convert ? pixels * sizeof(double) : pixelBytes, pixels);
}

// zlib's uncompress of the file's stream, held in memory, into a buffer: a
// new one each time, or (`reuse`) one buffer reused.
void floorUncompress(benchmark::State& state, BenchEncoding encoding, int n, bool reuse) {
    const Bytes stream = zlibStreamOf(encoding, n);
    const size_t outputBytes = pixelCount(n) * bytesPerPixel(encoding);
    Bytef* reused = reuse ? static_cast<Bytef*>(std::calloc(outputBytes, 1)) : nullptr;
    if (reused != nullptr) std::memset(reused, 1, outputBytes);  // its pages are in memory from here on
    for (auto _ : state) {
        Bytef* out = reuse ? reused : static_cast<Bytef*>(std::malloc(outputBytes));
        uLongf room = outputBytes;
        if (uncompress(out, &room, stream.data(), stream.size()) != Z_OK || room != outputBytes)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        if (!reuse) std::free(out);
    }
    std::free(reused);
    setOutput(state, outputBytes, pixelCount(n));
}

// A plain loop adding the image's signed byte differences, held in memory,
// into a 16-bit buffer: a new one each time, or (`reuse`) one buffer reused.
void floorDifferenceLoop(benchmark::State& state, int n, bool reuse) {
    const std::vector<uint16_t> pixels = cameraWords(n, n);
    std::vector<int8_t> differences(pixels.size());
    uint16_t previous = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        differences[i] = static_cast<int8_t>(pixels[i] - previous);
        previous = pixels[i];
    }
    const size_t count = differences.size();
    uint16_t* reused = reuse ? static_cast<uint16_t*>(std::calloc(count, sizeof(uint16_t))) : nullptr;
    if (reused != nullptr) std::memset(reused, 1, count * sizeof(uint16_t));  // its pages are in memory from here on
    for (auto _ : state) {
        uint16_t* out = reuse ? reused : static_cast<uint16_t*>(std::malloc(count * sizeof(uint16_t)));
        uint16_t value = 0;
        for (size_t i = 0; i < count; ++i) {
            value = static_cast<uint16_t>(value + differences[i]);
            out[i] = value;
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        if (!reuse) std::free(out);
    }
    std::free(reused);
    setOutput(state, count * sizeof(uint16_t), count);
}

// ---------------------------------------------------------------------------
// Registration, and the pairs the ratio table compares.

struct Pair {
    std::string measured;
    std::string floor;
    double target;        // least ratio floor time / measured time; 0: none
    double pixels;        // pixels per iteration, for a pixels/s column; 0: none
    double pixelsTarget;  // least pixels/s; 0: none
};

std::vector<Pair>& pairs() {
    static std::vector<Pair> all;
    return all;
}

template <class Function>
void add(const std::string& name, Function function) {
    benchmark::RegisterBenchmark(name.c_str(), function)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void registerAll() {
    for (const int n : kSizes) {
        const std::string size = "/" + std::to_string(n);
        const double pixels = static_cast<double>(pixelCount(n));
        for (const BenchEncoding encoding : {BenchEncoding::rawWord, BenchEncoding::rawFloat}) {
            const std::string name = encodingName(encoding);
            add(name + "/read+convert" + size, [=](benchmark::State& s) { benchReadAndConvert(s, encoding, n); });
            add(name + "/floor:fread+convert" + size, [=](benchmark::State& s) { floorFread(s, encoding, n, true); });
            add(name + "/read" + size, [=](benchmark::State& s) { benchRead(s, encoding, n); });
            add(name + "/floor:fread" + size, [=](benchmark::State& s) { floorFread(s, encoding, n, false); });
            pairs().push_back({name + "/read+convert" + size, name + "/floor:fread+convert" + size, 0.8, 0, 0});
            pairs().push_back({name + "/read" + size, name + "/floor:fread" + size, 0, 0, 0});
        }
        {
            const std::string name = encodingName(BenchEncoding::packedWord);
            add(name + "/read" + size, [=](benchmark::State& s) { benchRead(s, BenchEncoding::packedWord, n); });
            add(name + "/floor:difference-loop" + size, [=](benchmark::State& s) { floorDifferenceLoop(s, n, false); });
            add(name + "/decode" + size,
                [=](benchmark::State& s) { benchPackedDecode(s, n, bestPackedKernel(), false); });
            add(name + "/floor:difference-loop-reused" + size,
                [=](benchmark::State& s) { floorDifferenceLoop(s, n, true); });
            pairs().push_back({name + "/read" + size, name + "/floor:difference-loop" + size, 0.5, pixels, 1e9});
            pairs().push_back(
                {name + "/decode" + size, name + "/floor:difference-loop-reused" + size, 0.5, pixels, 1e9});
            add(name + "/floor:window-reads" + size, [=](benchmark::State& s) { floorPackedWindowReads(s, n, false); });
            add(name + "/floor:window-reads-in-memory" + size,
                [=](benchmark::State& s) { floorPackedWindowReads(s, n, true); });
            // The plain loop's own pixels/s, beside the kernels'.
            pairs().push_back({name + "/floor:difference-loop-reused" + size,
                               name + "/floor:difference-loop-reused" + size, 0, pixels, 0});
            // Each kernel of plain differences, from the file and from
            // memory; the best one is held to 1.3 times the plain loop.
            for (const PackedKernel kernel : {PackedKernel::scalar, PackedKernel::sse2, PackedKernel::avx2}) {
                if (!packedKernelAvailable(kernel)) continue;
                const bool best = kernel == bestPackedKernel();
                const std::string kernelName = kernel == PackedKernel::scalar ? "scalar"
                                               : kernel == PackedKernel::sse2 ? "sse2"
                                                                              : "avx2";
                for (const bool inMemory : {false, true}) {
                    const std::string measured =
                        name + (inMemory ? "/decode-in-memory:" : "/decode:") + kernelName + size;
                    add(measured, [=](benchmark::State& s) { benchPackedDecode(s, n, kernel, inMemory); });
                    pairs().push_back({measured, name + "/floor:difference-loop-reused" + size, best ? 1.3 : 0, pixels,
                                       best ? 3e9 : 0});
                    if (best)
                        pairs().push_back(
                            {measured,
                             name + (inMemory ? "/floor:window-reads-in-memory" : "/floor:window-reads") + size, 0, 0,
                             0});
                }
                // The quiet camera's nibble pairs, from memory.
                const std::string quiet = name + "-quiet/decode-in-memory:" + kernelName + size;
                add(quiet, [=](benchmark::State& s) { benchPackedDecode(s, n, kernel, true, true); });
                pairs().push_back({quiet, name + "/floor:difference-loop-reused" + size, 0, pixels, 0});
            }
        }
        for (const BenchEncoding encoding : {BenchEncoding::zlib1Word, BenchEncoding::zlib6Word,
                                             BenchEncoding::zlib1Float, BenchEncoding::zlib6Float}) {
            const std::string name = encodingName(encoding);
            add(name + "/read" + size, [=](benchmark::State& s) { benchRead(s, encoding, n); });
            add(name + "/floor:uncompress" + size,
                [=](benchmark::State& s) { floorUncompress(s, encoding, n, false); });
            add(name + "/decode" + size, [=](benchmark::State& s) { benchCompressedDecode(s, encoding, n); });
            add(name + "/floor:uncompress-reused" + size,
                [=](benchmark::State& s) { floorUncompress(s, encoding, n, true); });
            pairs().push_back({name + "/read" + size, name + "/floor:uncompress" + size, 0.95, 0, 0});
            pairs().push_back({name + "/decode" + size, name + "/floor:uncompress-reused" + size, 0.95, 0, 0});
        }
        for (const BenchEncoding encoding : {BenchEncoding::rawWord, BenchEncoding::rawFloat}) {
            const std::string name = std::string("convert/") + (encodingIsFloat(encoding) ? "f32" : "16");
            add(name + "/new-matrix" + size, [=](benchmark::State& s) { benchConvert(s, encoding, n, true); });
            add(name + "/reused-matrix" + size, [=](benchmark::State& s) { benchConvert(s, encoding, n, false); });
            pairs().push_back({name + "/new-matrix" + size, name + "/reused-matrix" + size, 0, 0, 0});
        }
    }
    for (const int blocks : kAttributeCounts)
        add("attributes/read/" + std::to_string(blocks), [=](benchmark::State& s) { benchAttributes(s, blocks); });
}

void registerInflaters();

// ---------------------------------------------------------------------------
// The inflaters alone, from memory into one reused buffer, on each zlib
// stream of the benchmark: zlib's uncompress, libdeflate called directly (in
// builds with it), and inflatePixelBytes on the fast path and with zlib
// alone.  The fast path is the exact inflater (inflate_exact.h).  The ratio
// table shows each against uncompress; the fast path is held to 1.8.

enum class Inflater { uncompress, libdeflate, fastPath, zlibAlone };

void benchInflater(benchmark::State& state, BenchEncoding encoding, int n, Inflater inflater) {
    const Bytes stream = zlibStreamOf(encoding, n);
    const size_t outputBytes = pixelCount(n) * bytesPerPixel(encoding);
    std::vector<uint8_t> out(outputBytes, 1);  // its pages are in memory from here on
    std::vector<uint8_t> block(kInflaterBytes);
#ifdef QVT_HAVE_LIBDEFLATE
    libdeflate_decompressor* const direct = libdeflate_alloc_decompressor();
#endif
    for (auto _ : state) {
        bool ok = false;
        if (inflater == Inflater::uncompress) {
            uLongf room = outputBytes;
            ok = uncompress(out.data(), &room, stream.data(), stream.size()) == Z_OK && room == outputBytes;
        } else if (inflater == Inflater::libdeflate) {
#ifdef QVT_HAVE_LIBDEFLATE
            size_t inflated = 0;
            ok = libdeflate_zlib_decompress(direct, stream.data(), stream.size(), out.data(), outputBytes, &inflated) ==
                     LIBDEFLATE_SUCCESS &&
                 inflated == outputBytes;
#endif
        } else {
            InflaterMemory memory{block.data(), block.size(), 0, {}};
            ReadCause cause = causeNone;
            const auto inflate = inflater == Inflater::fastPath ? inflatePixelBytes : inflatePixelBytesWithZlib;
            ok = inflate(stream.data(), stream.size(), out.data(), outputBytes, &memory, &cause) == readOk;
        }
        if (!ok) {
            state.SkipWithError("inflation failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
#ifdef QVT_HAVE_LIBDEFLATE
    libdeflate_free_decompressor(direct);
#endif
    setOutput(state, outputBytes, pixelCount(n));
}

void registerInflaters() {
    for (const int n : kSizes) {
        const std::string size = "/" + std::to_string(n);
        for (const BenchEncoding encoding : {BenchEncoding::zlib1Word, BenchEncoding::zlib6Word,
                                             BenchEncoding::zlib1Float, BenchEncoding::zlib6Float}) {
            const std::string name = std::string("inflate/") + encodingName(encoding);
            const std::string floor = name + "/floor:uncompress" + size;
            add(floor, [=](benchmark::State& s) { benchInflater(s, encoding, n, Inflater::uncompress); });
#ifdef QVT_HAVE_LIBDEFLATE
            add(name + "/libdeflate" + size,
                [=](benchmark::State& s) { benchInflater(s, encoding, n, Inflater::libdeflate); });
            pairs().push_back({name + "/libdeflate" + size, floor, 0, 0, 0});
#endif
            add(name + "/fast-path" + size,
                [=](benchmark::State& s) { benchInflater(s, encoding, n, Inflater::fastPath); });
            add(name + "/zlib-alone" + size,
                [=](benchmark::State& s) { benchInflater(s, encoding, n, Inflater::zlibAlone); });
            pairs().push_back({name + "/fast-path" + size, floor, 1.8, 0, 0});
            pairs().push_back({name + "/zlib-alone" + size, floor, 0, 0, 0});
        }
    }
}

// ---------------------------------------------------------------------------
// The ratio table: the console output as usual, and the median seconds per
// iteration of each benchmark (over its repetitions, or the median aggregate
// when only aggregates are reported) kept for the end.

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (run.error_occurred || run.iterations == 0) continue;
            std::string name = run.run_name.str();
            const std::string suffix = "/real_time";
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                name.resize(name.size() - suffix.size());
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            if (run.run_type == Run::RT_Iteration)
                seconds_[name].push_back(seconds);
            else if (run.aggregate_name == "median")
                medians_[name] = seconds;  // only aggregates are reported
        }
    }

    // Median seconds per iteration, or a negative number when not run.
    double seconds(const std::string& name) const {
        const auto median = medians_.find(name);
        if (median != medians_.end()) return median->second;
        const auto found = seconds_.find(name);
        if (found == seconds_.end() || found->second.empty()) return -1;
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

  private:
    std::map<std::string, std::vector<double>> seconds_;
    std::map<std::string, double> medians_;
};

void printRatios(const RatioReporter& reporter) {
    std::printf("\nRatios to the floor (floor time / measured time; 1 = as fast as the floor)\n");
    std::printf("%-44s %-40s %10s %10s %7s %10s %s\n", "measured", "floor", "ms", "floor ms", "ratio", "target",
                "pixels/s");
    for (const Pair& pair : pairs()) {
        const double measured = reporter.seconds(pair.measured);
        const double floor = reporter.seconds(pair.floor);
        if (measured <= 0 || floor <= 0) continue;
        const double ratio = floor / measured;
        char target[32] = "-";
        if (pair.target > 0)
            std::snprintf(target, sizeof target, "%s%.2f", ratio >= pair.target ? ">=" : "MISS<", pair.target);
        char rate[64] = "";
        if (pair.pixels > 0) {
            const double perSecond = pair.pixels / measured;
            std::snprintf(rate, sizeof rate,
                          pair.pixelsTarget <= 0           ? "%.3g"
                          : perSecond >= pair.pixelsTarget ? "%.3g (>=%.2g)"
                                                           : "%.3g (MISS<%.2g)",
                          perSecond, pair.pixelsTarget);
        }
        std::printf("%-44s %-40s %10.3f %10.3f %7.3f %10s %s\n", pair.measured.c_str(), pair.floor.c_str(),
                    measured * 1e3, floor * 1e3, ratio, target, rate);
    }

    // Attributes: time per read, and the cost each further block adds
    // between one count and the next (equal figures: linear in the blocks;
    // the difference between the counts leaves the cost of opening the file
    // out).
    double previousSeconds = -1;
    int previousBlocks = 0;
    double firstMarginal = -1;
    bool header = false;
    for (const int blocks : kAttributeCounts) {
        const double seconds = reporter.seconds("attributes/read/" + std::to_string(blocks));
        if (seconds <= 0) continue;
        if (!header) {
            std::printf("\n%-28s %12s %14s %20s %16s\n", "attributes", "us per read", "ns per block",
                        "ns per added block", "against first");
            header = true;
        }
        char marginal[32] = "-";
        char against[32] = "-";
        if (previousSeconds > 0) {
            const double added = (seconds - previousSeconds) * 1e9 / (blocks - previousBlocks);
            std::snprintf(marginal, sizeof marginal, "%.1f", added);
            if (firstMarginal < 0) firstMarginal = added;
            std::snprintf(against, sizeof against, "%.3f", added / firstMarginal);
        }
        std::printf("%-28s %12.1f %14.1f %20s %16s%s\n", ("attributes/read/" + std::to_string(blocks)).c_str(),
                    seconds * 1e6, seconds * 1e9 / blocks, marginal, against,
                    blocks == 1000 ? (seconds < 1e-3 ? "   (1000 blocks < 1 ms)" : "   (MISS: >= 1 ms)") : "");
        previousSeconds = seconds;
        previousBlocks = blocks;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Every buffer of a mebibyte or more is new memory from the system, in
    // every iteration, for the measurements and the floors alike.  Without a
    // fixed threshold glibc moves it with the sizes freed so far, and whether
    // a buffer comes back warm from the heap would depend on the benchmarks
    // that ran before it.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    registerAll();
    registerInflaters();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
