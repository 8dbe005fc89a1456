// The memory of the module's reads, kept from one read to the next.
//
// A read of a 1024 x 1024 image needs 2 MiB for its pixels (and, for zlib
// data, a megabyte for the stream).  Memory the process touched before costs
// nothing more to use again; fresh memory costs a page fault and the zeroing
// of every 4 KiB page as it is first written, some five times the time of a
// raw read from the page cache.  The C library keeps freed blocks for the
// next one only as it sees fit: glibc, whose thresholds Dask's nanny sets
// for every worker it starts (MALLOC_TRIM_THRESHOLD_=65536, which also fixes
// the mapping threshold at 128 KiB), maps every such block afresh and gives
// it back at its release.  So the module keeps the blocks its reads free in
// a pool of its own, up to pooledBytesBound(), and hands them to the next reads,
// whatever the C library is told.
//
// Blocks are made in size classes (eight to each doubling), so that files
// whose streams differ by a few bytes share blocks; a block is handed to a
// request of at least half its size.  A block the pool has none for is
// mapped, and unmapped when the pool cannot keep it, so that what the pool
// does not keep goes back to the system: blocks of the C library's kept in
// the pool would pin its heap, and the heaps of reading threads (a hundred
// streams left at once kept 150 MiB beyond the pool).  It is mapped in large
// pages (qvt/page_memory.h) from kLargePagesFromBytes on, in 4 KiB pages
// below: in a loop of one size fresh large pages cost a tenth of fresh 4 KiB
// ones from 2 MiB on, but on a machine whose memory the page cache has cut
// up, the kernel compacts memory for each of them (60 chunks of 3 MiB took
// 0.76 s, against 0.08 s in 4 KiB pages).  Blocks below kSmallestPooledBytes
// are the C library's: its heap serves those from memory it keeps whatever
// its thresholds.
//
// Thread-safe; the pool lives as long as the process (an array may give its
// memory back after the module is gone), and a child of fork starts with an
// empty one.
#ifndef QVT_PYTHON_PIXEL_POOL_H
#define QVT_PYTHON_PIXEL_POOL_H

#include <qvt/page_memory.h>
#include <qvt/reader.h>

#include <cstddef>

namespace qvt::python {

// The most bytes of idle blocks the pool keeps: a share of the physical
// memory, within bounds.  It holds what the reads of a process use at once,
// as long as that fits: 8 threads of the threaded scheduler hold a chunk of
// 13 MiB and a file of 2 MiB each; with 64 MiB in all their blocks pushed
// each other out (100 MiB of fresh pages for 200 files).  At least as much
// as glibc's heap keeps at its top by default (twice its largest mapping
// threshold of 32 MiB).
constexpr std::size_t kPooledShareOfMemory = 64;
constexpr std::size_t kLeastPooledBytes = std::size_t{64} << 20;
constexpr std::size_t kMostPooledBytes = std::size_t{512} << 20;

// Smaller blocks come from the C library.
constexpr std::size_t kSmallestPooledBytes = std::size_t{16} << 10;

// Fresh blocks of this many bytes or more are mapped in large pages: a
// 32 MiB image in 4 KiB pages takes some 8,000 faults, more time than its
// read.
constexpr std::size_t kLargePagesFromBytes = std::size_t{32} << 20;

// One block: `pages` holds `capacity` bytes, of which the taker asked for
// some; a block of the C library's own has `capacity` 0.
struct PooledBlock {
    qvt::PageBuffer pages{};
    std::size_t capacity = 0;
};

// A block of at least `bytes` bytes (one at least), of which the first
// `bytes` are zero when `zeroed`; false, with `*block` empty, when no memory
// can be had.
bool takeBlock(std::size_t bytes, bool zeroed, PooledBlock* block);

// Gives the block back to the pool (or, when the pool cannot keep it, to the
// system) and leaves it empty; an empty one is left as it is.
void giveBlock(PooledBlock* block);

// The bytes of the idle blocks the pool keeps now, and the most it keeps.
std::size_t pooledBytes();
std::size_t pooledBytesBound();

// Sets the most it keeps, for the tests of the bound; 0: the machine's.
void setPooledBytesBound(std::size_t bytes);

// The reader's allocator over the pool, for the memory a read takes and
// gives back on its own (a zlib stream's bytes, an attribute list); its
// context is unused.
extern const qvt::Allocator kPooledAllocator;

}  // namespace qvt::python

#endif  // QVT_PYTHON_PIXEL_POOL_H
