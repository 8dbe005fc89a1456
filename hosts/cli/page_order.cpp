/*
 * Puts planes that arrive in file order onto pages in the order asked for, keeping copies only as
 * long as some unwritten page needs them. The constructor rehearses the whole read without pixels
 * to find the peak number of copies, and take then does the same steps with them. The two must
 * therefore keep the same order of writing, dropping and copying, or mostKept no longer matches
 * what take holds.
 */
#include "page_order.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

namespace qvt::cli {

PageOrder::PageOrder(const std::vector<uint32_t>& planes) : planes_(planes) {
    // Later pages overwrite earlier ones, which leaves each plane's last page.
    for (std::size_t page = 0; page < planes_.size(); ++page) lastPage_[planes_[page]] = page;
    // The read as take will see it, planes in increasing order, without
    // pixels: what is kept after each.
    std::set<uint32_t> kept;
    std::multimap<std::size_t, uint32_t> until;
    std::size_t next = 0;
    // For pages 2, 0, 2, plane 0 is kept while page 0 waits for plane 2; that plane then fills all
    // three pages, so the peak is 1.
    for (const auto& [plane, last] : lastPage_) {
        while (next < planes_.size() && (planes_[next] == plane || kept.count(planes_[next]) != 0)) ++next;
        while (!until.empty() && until.begin()->first < next) {
            kept.erase(until.begin()->second);
            until.erase(until.begin());
        }
        if (last >= next) {
            kept.insert(plane);
            until.emplace(last, plane);
        }
        mostKept_ = std::max(mostKept_, kept.size());
    }
}

void PageOrder::dropUnneeded() {
    while (!keptUntil_.empty() && keptUntil_.begin()->first < next_) {
        kept_.erase(keptUntil_.begin()->second);
        keptUntil_.erase(keptUntil_.begin());
    }
}

PageOrder::Taken PageOrder::take(uint32_t plane, const void* pixels, std::size_t planeBytes, PageWriter writePage,
                                 void* context) {
    if (allPlanes()) {
        if (plane != next_) return Taken::ok;  // never: the read hands every plane in turn
        if (!writePage(context, next_, pixels)) return Taken::writeFailed;
        ++next_;
        return Taken::ok;
    }
    while (next_ < planes_.size()) {
        const uint32_t due = planeOf(next_);
        const void* from = pixels;
        if (due != plane) {
            const auto copy = kept_.find(due);
            if (copy == kept_.end()) break;  // a plane still to come
            from = copy->second.get();
        }
        // On a failure next_ stays at the page that failed, so pagesWritten does not count it.
        if (!writePage(context, next_, from)) return Taken::writeFailed;
        ++next_;
    }
    // Finished copies go before the new one is made, which keeps the two from being held together.
    dropUnneeded();
    const auto last = lastPage_.find(plane);
    if (last != lastPage_.end() && last->second >= next_) {
        std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[planeBytes > 0 ? planeBytes : 1]);
        if (copy == nullptr) return Taken::noMemory;
        std::memcpy(copy.get(), pixels, planeBytes);
        kept_.emplace(plane, std::move(copy));
        keptUntil_.emplace(last->second, plane);
    }
    return Taken::ok;
}

}  // namespace qvt::cli
