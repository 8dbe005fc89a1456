// The pages of one output in the order --planes gives, out of a streamed
// read that hands each plane once, in file order.  A page is written as soon
// as its plane is there: the plane coming in, or a copy of an earlier one.
// A plane that comes before its first page is due, or that later pages name
// again, is copied and kept until its last page is written; a page that
// names the same plane as the one before it is written from the same pixels.
// Planes in increasing order (and every plane, in file order) keep nothing.
#ifndef QVT_CLI_PAGE_ORDER_H
#define QVT_CLI_PAGE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace qvt::cli {

class PageOrder {
  public:
    // `planes`: the plane (numbered from 0) of each page; empty for every
    // plane of the file, page k being plane k.
    explicit PageOrder(const std::vector<uint32_t>& planes);

    // The most planes kept at once while the read goes on, found from the
    // order alone, so that their memory can be counted before the first.
    std::size_t mostKept() const { return mostKept_; }

    // Writes a page through `writePage(context, page, pixels)`, which returns
    // false on a failure.
    using PageWriter = bool (*)(void* context, std::size_t page, const void* pixels);

    enum class Taken { ok, writeFailed, noMemory };

    // Plane `plane` has come, `planeBytes` at `pixels`: every page now due
    // is written, in order, and the plane is copied if a later page needs
    // it.  Stops at the first page that fails (writeFailed) or at a copy
    // that cannot be had (noMemory).
    Taken take(uint32_t plane, const void* pixels, std::size_t planeBytes, PageWriter writePage, void* context);

    // Pages written so far.
    std::size_t pagesWritten() const { return next_; }

  private:
    uint32_t planeOf(std::size_t page) const { return planes_.empty() ? static_cast<uint32_t>(page) : planes_[page]; }
    bool allPlanes() const { return planes_.empty(); }
    void dropUnneeded();

    std::vector<uint32_t> planes_;
    std::map<uint32_t, std::size_t> lastPage_;  // the last page of each plane listed
    std::size_t mostKept_ = 0;
    std::size_t next_ = 0;  // the next page to write
    // The copies kept, by plane, and by the last page that needs them.
    std::map<uint32_t, std::unique_ptr<unsigned char[]>> kept_;
    std::multimap<std::size_t, uint32_t> keptUntil_;
};

}  // namespace qvt::cli

#endif  // QVT_CLI_PAGE_ORDER_H
