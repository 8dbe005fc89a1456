// The memory a read of a refused zlib stream touches, as the system counts
// it (the peak resident set, not the allocator's books), in every entry.
// Each file declares 128 MiB of 16-bit pixels in two planes, and its stream
// is refused at once (junk), once it has inflated all it holds (4 MiB of
// noise, 32 times less than the image: read without a check first, so that
// only what the inflation wrote may be touched), or once it has filled the
// image (zeros: checked before any memory is asked for).  A host that
// writes every byte it hands out, as Octave's mxCalloc does, is asked for
// none (its doubles take 640 MiB, far more than any of these streams could
// plausibly fill).  Each entry may touch twice the file and a margin, and a
// streamed read its plane besides.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <qvt/reader.h>

#include "qvt_encoders.h"
#include "qvt_writer.h"
#include "resident_memory.h"

using namespace qvt;

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int32_t kWidth = 8192;
constexpr int32_t kPlaneLines = 4096;
constexpr size_t kPlaneBytes = size_t{kWidth} * kPlaneLines * sizeof(uint16_t);
constexpr size_t kImageBytes = 2 * kPlaneBytes;
// Room for the test's own allocations, stdio, zlib and the threads' stacks.
constexpr size_t kMarginBytes = 16 * kMiB;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// How far `read` raises the peak resident set above what was resident
// before it.
template <typename Read>
size_t touchedBy(Read read) {
    startResidentMeasure();
    read();
    return residentGrowth();
}

// ---- The files ---------------------------------------------------------------

Bytes header() {
    HeaderFields fields = imageHeader(2, -4, kWidth, kPlaneLines);
    fields.nz = 2;
    return makeHeader(fields);
}

Bytes withLength(Bytes file, const Bytes& stream) {
    putLittle32(file, static_cast<uint32_t>(stream.size()));
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

// A zlib stream of `bytes` zeros, made in pieces.
Bytes zerosStream(size_t bytes) {
    PieceCompressor compressor(9);
    Bytes stream;
    const Bytes piece(4 * kMiB, 0);
    for (size_t done = 0; done < bytes; done += piece.size())
        compressor.add(bytes - done < piece.size() ? Bytes(bytes - done, 0) : piece, stream);
    compressor.finish(stream);
    return stream;
}

Bytes noise(size_t count, uint32_t seed) {
    Bytes bytes(count);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
    return bytes;
}

struct RefusedFile {
    const char* name;
    Bytes bytes;
};

// Streams refused at once, after a few MiB, and only at their very end.
const std::vector<RefusedFile>& refusedFiles() {
    static const std::vector<RefusedFile> files = [] {
        std::vector<RefusedFile> made;
        // A zlib header, then junk: refused within its first bytes.
        Bytes junk = noise(4 * kMiB, 7);
        junk[0] = 0x78;
        junk[1] = 0x9C;
        made.push_back({"4 MiB of junk", withLength(header(), junk)});
        // Incompressible bytes, whole but for their check value: refused after
        // they are all inflated, 32 times fewer than the image declares.
        Bytes noisy = compressStream(noise(4 * kMiB, 11), 1);
        noisy.back() ^= 1;
        made.push_back({"4 MiB of noise and a wrong check value", withLength(header(), noisy)});
        // Every pixel the image declares, of a stream of 128 KiB: refused only
        // once it has filled the image.
        Bytes zeros = zerosStream(kImageBytes);
        zeros.back() ^= 1;
        made.push_back({"the whole image of zeros and a wrong check value", withLength(header(), zeros)});
        made.push_back(
            {"the image of zeros and one plane more", withLength(header(), zerosStream(kImageBytes + kPlaneBytes))});
        return made;
    }();
    return files;
}

// ---- The entries ---------------------------------------------------------------

class TemporaryFile {
  public:
    explicit TemporaryFile(const Bytes& bytes) : path_(testing::TempDir() + "touched_memory.qvt") {
        writeFileBytes(path_, bytes);
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// A host that hands out memory it has written, as Octave's mxCalloc and
// zeros do: every page it gives is resident.
struct WritingHost {
    void* memory = nullptr;
    ~WritingHost() { std::free(memory); }
};

void* provideWritten(void* context, size_t bytes) {
    // Called through a volatile pointer, or the compiler makes malloc and
    // memset one calloc, whose fresh pages stay untouched.
    static void* (*volatile const fill)(void*, int, size_t) = std::memset;
    WritingHost& host = *static_cast<WritingHost*>(context);
    host.memory = std::malloc(bytes);
    if (host.memory != nullptr) fill(host.memory, 0, bytes);
    return host.memory;
}

ReadResult readWith(const char* path, const ReadOptions& options) {
    ImageRecord record{};
    AttributeList list{};
    const ReadResult result = readImageFile(path, options, &record, &list, nullptr);
    releaseImagePixels(&record);
    freeAttributeList(&list);
    return result;
}

bool takeAnyPlane(void*, uint32_t, const void*) { return true; }

struct Entry {
    const char* name;
    size_t heldBeyondTheFile;  // what the entry may keep of its own
    ReadResult (*read)(const char* path);
};

const Entry kEntries[] = {
    {"whole", 0, [](const char* path) { return readWith(path, ReadOptions{}); }},
    {"second plane", 0,
     [](const char* path) {
         static const uint32_t second = 1;
         ReadOptions options{};
         options.planes = &second;
         options.planeCount = 1;
         return readWith(path, options);
     }},
    {"doubles from a host that writes its memory", 0,
     [](const char* path) {
         WritingHost host;
         ReadOptions options{};
         options.pixelsAsDoubles = true;
         options.hostBytesPerPixel = sizeof(double);
         options.providePixels = provideWritten;
         options.provideContext = &host;
         return readWith(path, options);
     }},
    {"doubles on one thread", 0,
     [](const char* path) {
         WritingHost host;
         ReadOptions options{};
         options.pixelsAsDoubles = true;
         options.singleThread = true;
         options.hostBytesPerPixel = sizeof(double);
         options.providePixels = provideWritten;
         options.provideContext = &host;
         return readWith(path, options);
     }},
    {"streamed", kPlaneBytes,
     [](const char* path) {
         ImageRecord record{};
         AttributeList list{};
         const PlaneSink sink{nullptr, takeAnyPlane, nullptr};
         const ReadResult result = streamImageFile(path, ReadOptions{}, sink, &record, &list, nullptr);
         freeAttributeList(&list);
         return result;
     }},
};

TEST(TouchedMemory, ARefusedStreamTouchesLittleMoreThanTheFileInEveryEntry) {
    if (!startResidentMeasure()) GTEST_SKIP() << "no peak resident set to measure here";
    for (const RefusedFile& file : refusedFiles()) {
        const TemporaryFile onDisk(file.bytes);
        for (const Entry& entry : kEntries) {
            SCOPED_TRACE(std::string(file.name) + ", " + entry.name);
            ReadResult result = readOk;
            const size_t touched = touchedBy([&] { result = entry.read(onDisk.path()); });
            EXPECT_NE(result, readOk);
            // AddressSanitizer marks the shadow of a freed block, an eighth
            // of it, whether its pages were touched or not.
            const size_t shadow = kAddressSanitizer ? kImageBytes / 8 : 0;
            EXPECT_LE(touched, 2 * file.bytes.size() + entry.heldBeyondTheFile + kMarginBytes + shadow)
                << touched / kMiB << " MiB touched for a file of " << file.bytes.size() / 1024 << " KiB";
        }
    }
}

}  // namespace
