#include "qvt/page_memory.h"

#include <cstdint>
#include <cstdlib>

#include "qvt/checked_size.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace qvt {

namespace {

#if !defined(_WIN32)
void* mapPages(std::size_t bytes) {
    void* const start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return start == MAP_FAILED ? nullptr : start;
}

void unmapPages(void* start, std::size_t bytes) { munmap(start, bytes); }

bool adviseLargePages(void* start, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    return madvise(start, bytes, MADV_HUGEPAGE) == 0;
#else
    (void)start;
    (void)bytes;
    return false;
#endif
}
#else
// Large pages on Windows need a privilege that users seldom have, and its
// allocator already maps large blocks on their own: the C library's there.
void* mapPages(std::size_t) { return nullptr; }
void unmapPages(void*, std::size_t) {}
bool adviseLargePages(void*, std::size_t) { return false; }
#endif

constexpr PageSystem kSystemPages{mapPages, unmapPages, adviseLargePages};

bool takeFromLibrary(std::size_t bytes, bool zeroed, PageBuffer* buffer) {
    void* const data = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (data == nullptr) return false;
    *buffer = PageBuffer{data, 0, nullptr};
    return true;
}

// A mapping of `bytes` from a large-page boundary on, in large pages; false
// when the system gives no mapping or refuses the advice, with nothing left
// mapped.
bool takeMapped(std::size_t bytes, const PageSystem& system, PageBuffer* buffer) {
    // One large page more than asked for, so that a boundary falls within the
    // first of them; the lead before it is given back.
    std::size_t length = 0;
    if (!checkedAdd(bytes, kLargePageBytes, &length)) return false;
    void* const start = system.map(length);
    if (start == nullptr) return false;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (kLargePageBytes - address % kLargePageBytes) % kLargePageBytes;
    char* const aligned = static_cast<char*>(start) + lead;
    const std::size_t mapped = length - lead;
    if (!system.advise(aligned, mapped)) {
        system.unmap(start, length);
        return false;
    }
    if (lead > 0) system.unmap(start, lead);
    *buffer = PageBuffer{aligned, mapped, &system};
    return true;
}

}  // namespace

const PageSystem& systemPages() { return kSystemPages; }

bool takePages(std::size_t bytes, bool zeroed, const PageSystem& system, PageBuffer* buffer) {
    *buffer = PageBuffer{};
    if (bytes == 0) bytes = 1;
    // Fresh mappings come zero-filled, so `zeroed` costs them nothing.
    if (bytes >= kLargePageBytes && takeMapped(bytes, system, buffer)) return true;
    return takeFromLibrary(bytes, zeroed, buffer);
}

bool takePages(std::size_t bytes, bool zeroed, PageBuffer* buffer) {
    return takePages(bytes, zeroed, systemPages(), buffer);
}

void releasePages(PageBuffer* buffer) {
    if (buffer->data == nullptr) return;
    if (buffer->mapped > 0)
        buffer->system->unmap(buffer->data, buffer->mapped);
    else
        std::free(buffer->data);
    *buffer = PageBuffer{};
}

}  // namespace qvt
