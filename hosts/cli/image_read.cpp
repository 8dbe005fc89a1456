#include "image_read.h"

#if defined(QVT_CLI_CONVERT)
#include <sys/mman.h>
#endif

#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <qvt/checked_size.h>

namespace qvt::cli {

// The pixel buffers, which only qvt convert makes.
#if defined(QVT_CLI_CONVERT)
namespace {

// The memory every worker's pixel buffer comes out of together: with -j N,
// N buffers can exist at once, and each alone may fit the machine while
// all of them do not.
class MemoryBudget {
  public:
    static MemoryBudget& shared() {
        static MemoryBudget budget;
        return budget;
    }

    uint64_t total() const { return total_; }

    // Waits while other buffers hold what `bytes` needs; false at once when
    // `bytes` is more than the whole budget.  A holder never waits, so some
    // holder always gives back and the wait ends.
    bool acquire(uint64_t bytes) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (bytes > total_) return false;
        released_.wait(hold, [&] { return inUse_ == 0 || bytes <= total_ - inUse_; });
        inUse_ += bytes;
        return true;
    }

    void release(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            inUse_ -= bytes;
        }
        released_.notify_all();
    }

  private:
    MemoryBudget() : total_(availableMemoryBytes()) {}

    // MemAvailable, the kernel's estimate of what can be had without
    // swapping; the physical memory where it cannot be read.
    static uint64_t availableMemoryBytes() {
        FILE* info = std::fopen("/proc/meminfo", "r");
        uint64_t kibibytes = 0;
        if (info != nullptr) {
            char line[256];
            while (std::fgets(line, sizeof line, info) != nullptr)
                if (std::sscanf(line, "MemAvailable: %" SCNu64 " kB", &kibibytes) == 1) break;
            std::fclose(info);
        }
        uint64_t bytes = 0;
        if (kibibytes == 0 || !qvt::checkedMultiply<uint64_t>(kibibytes, 1024, &bytes))
            return qvt::physicalMemoryBytes();
        return bytes;
    }

    uint64_t total_;
    uint64_t inUse_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
};

}  // namespace

void keepOrUnmap(void* memory, std::size_t bytes);

#endif

ImageRead::~ImageRead() {
#if defined(QVT_CLI_CONVERT)
    if (pixelMemory != nullptr) {
        keepOrUnmap(pixelMemory, pixelMemoryBytes);
        MemoryBudget::shared().release(budgetHeld);
        record.floatPixels = nullptr;
        record.wordPixels = nullptr;
    }
#endif
    qvt::releaseImagePixels(&record);
    qvt::freeAttributeList(&list);
}
#if defined(QVT_CLI_CONVERT)

namespace {

// The pixel buffer is mapped in pages of 2 MiB where the kernel has them:
// the first touch of millions of small pages would cost more than the read
// itself.  Anonymous memory comes zero-filled, as the reader wants.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

void* mapAndAccount(ImageRead* read, std::size_t bytes);

void* mapPixels(void* context, std::size_t bytes) {
    auto* read = static_cast<ImageRead*>(context);
    MemoryBudget& budget = MemoryBudget::shared();
    // The most that is mapped, a huge page's alignment included.
    const uint64_t charged =
        bytes < kHugePageBytes || bytes > SIZE_MAX - kHugePageBytes ? bytes : bytes + kHugePageBytes;
    if (!budget.acquire(charged)) {
        read->budgetRefused = true;
        read->budgetNeeded = charged;
        read->budgetTotal = budget.total();
        return nullptr;
    }
    void* start = mapAndAccount(read, bytes);
    if (start == nullptr)
        budget.release(charged);
    else
        read->budgetHeld = charged;
    return start;
}

// Each worker keeps the buffer of its last file, when small, for the next:
// mapping and unmapping one per file costs page faults, the zeroing of whole
// pages and TLB shootdowns across the workers, more than the file itself
// when it is small.  Reused, it is zeroed with memset, as the reader wants.
constexpr std::size_t kReusedBufferBytes = std::size_t{16} << 20;

struct WorkerBuffer {
    void* memory = nullptr;
    std::size_t bytes = 0;
    WorkerBuffer() = default;
    WorkerBuffer(const WorkerBuffer&) = delete;
    WorkerBuffer& operator=(const WorkerBuffer&) = delete;
    ~WorkerBuffer() {
        if (memory != nullptr) munmap(memory, bytes);
    }
};

thread_local WorkerBuffer workerBuffer;

}  // namespace

// The larger of the worker's kept buffer and this one stays, if small.
void keepOrUnmap(void* memory, std::size_t bytes) {
    if (bytes > kReusedBufferBytes + kHugePageBytes || bytes <= workerBuffer.bytes) {
        munmap(memory, bytes);
        return;
    }
    if (workerBuffer.memory != nullptr) munmap(workerBuffer.memory, workerBuffer.bytes);
    workerBuffer.memory = memory;
    workerBuffer.bytes = bytes;
}

namespace {

void* mapAndAccount(ImageRead* read, std::size_t bytes) {
    if (workerBuffer.memory != nullptr && bytes <= workerBuffer.bytes) {
        read->pixelMemory = workerBuffer.memory;
        read->pixelMemoryBytes = workerBuffer.bytes;
        workerBuffer.memory = nullptr;
        workerBuffer.bytes = 0;
        std::memset(read->pixelMemory, 0, bytes);
        return read->pixelMemory;
    }
    if (bytes < kHugePageBytes) {
        // Smaller than one huge page: mapped at its own size, so that a small
        // file costs the pages it fills, not a 2 MiB page zeroed each time.
        void* start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start == MAP_FAILED) return nullptr;
        read->pixelMemory = start;
        read->pixelMemoryBytes = bytes;
        return start;
    }
    std::size_t mapped = 0;
    if (!qvt::checkedAdd(bytes, kHugePageBytes, &mapped)) return nullptr;
    void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    // Keep the part that starts on a 2 MiB boundary.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    if (lead > 0) munmap(start, lead);
    const std::size_t kept = mapped - lead;
    char* aligned = static_cast<char*>(start) + lead;
#if defined(MADV_HUGEPAGE)
    madvise(aligned, kept, MADV_HUGEPAGE);
#endif
    read->pixelMemory = aligned;
    read->pixelMemoryBytes = kept;
    return aligned;
}

}  // namespace

#endif

void readHeaderOnly(const std::string& path, ImageRead* read) {
    qvt::ReadOptions options{};
    options.skipPixels = true;
    read->result = qvt::readImageFile(path.c_str(), options, &read->record, &read->list, &read->report);
}

#if defined(QVT_CLI_CONVERT)
void readPixels(const std::string& path, const std::vector<uint32_t>& planes, ImageRead* read) {
    qvt::ReadOptions options{};
    // The outputs are written from the reader's buffer itself, so the limit
    // counts that buffer alone.
    options.memoryLimit = qvt::physicalMemoryBytes();
    options.hostBytesPerPixel = 0;
    if (!planes.empty()) {
        options.planes = planes.data();
        options.planeCount = planes.size();
    }
    options.providePixels = mapPixels;
    options.provideContext = read;
    read->result = qvt::readImageFile(path.c_str(), options, &read->record, &read->list, &read->report);
    if (read->result == qvt::readOk && read->pixelMemory != nullptr) {
        if (read->record.isFloat)
            read->record.floatPixels = static_cast<float*>(read->pixelMemory);
        else
            read->record.wordPixels = static_cast<uint16_t*>(read->pixelMemory);
    }
}

#endif

std::vector<AttributePair> attributePairs(const qvt::AttributeList& list) {
    std::vector<AttributePair> pairs;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        pairs.push_back({node->name, node->value});
    return pairs;
}

}  // namespace qvt::cli
