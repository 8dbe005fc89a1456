// Large buffers in pages of 2 MiB, for the hosts: a host that hands the
// reader its own memory for the pixels (ReadOptions::providePixels) or
// keeps a buffer per worker takes it from here.
//
// The first touch of a fresh page costs a fault and the zeroing of the page.
// A 32 MiB image in the C library's 4 KiB pages takes some 8,000 faults, more
// time than the read itself; in 2 MiB pages it takes 16.  Where the system
// maps no memory, or does not take the advice of large pages, the buffer
// comes from the C library instead, with the same content.
//
// Nothing here is kept between calls: the system calls a buffer is made with
// travel with it, so that it is released by the same ones.
#ifndef QVT_PAGE_MEMORY_H
#define QVT_PAGE_MEMORY_H

#include <cstddef>

namespace qvt {

// The size of a large page, and the smallest buffer that is mapped: below it
// a mapping costs more than the faults it saves, and the C library's
// allocator serves it from memory already touched.
constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// The system calls a buffer is mapped with.  `map` returns `bytes` bytes of
// fresh zero-filled memory on a page boundary, or null; `unmap` gives back
// any whole pages of what `map` returned; `advise` asks for large pages over
// a range of it and says whether the system took the advice.  The tests pass
// their own to make each fail.
struct PageSystem {
    void* (*map)(std::size_t bytes);
    void (*unmap)(void* start, std::size_t bytes);
    bool (*advise)(void* start, std::size_t bytes);
};

// The system's own calls (mmap, munmap and madvise with MADV_HUGEPAGE); on a
// system without them, `map` always fails, and every buffer is the C
// library's.
const PageSystem& systemPages();

// One buffer: `data` holds at least the bytes asked for.  A mapped buffer
// starts on a large-page boundary, and `mapped` is the length of its mapping
// from `data` on (at least the bytes asked for); a buffer of the C library
// has `mapped` 0.  A value-initialised PageBuffer{} holds nothing.
struct PageBuffer {
    void* data;
    std::size_t mapped;
    const PageSystem* system;  // what a mapping is given back to
};

// `bytes` bytes (at least one), zero-filled when `zeroed`: mapped in large
// pages when there are at least kLargePageBytes of them and `system` maps
// them and takes the advice, else from the C library (calloc or malloc).
// False, with `*buffer` empty, when no memory can be had.  `system` must
// outlive the buffer.
bool takePages(std::size_t bytes, bool zeroed, const PageSystem& system, PageBuffer* buffer);
bool takePages(std::size_t bytes, bool zeroed, PageBuffer* buffer);

// Gives the buffer back and leaves it empty; an empty one is left as it is.
void releasePages(PageBuffer* buffer);

}  // namespace qvt

#endif  // QVT_PAGE_MEMORY_H
