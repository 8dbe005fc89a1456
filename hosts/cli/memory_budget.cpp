#include "memory_budget.h"

#include "platform_files.h"

#include <qvt/checked_size.h>
#include <qvt/reader.h>

#include <condition_variable>
#include <mutex>

namespace qvt::cli {

namespace {

// With -j N, N conversions hold memory at once, and each alone may fit the
// machine while all of them do not.
class MemoryBudget {
  public:
    static MemoryBudget& shared() {
        static MemoryBudget budget;
        return budget;
    }

    uint64_t total() const { return total_; }

    // Waits while other shares hold what `bytes` needs; false at once when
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
    MemoryBudget() : total_(availableOrPhysicalBytes()) {}

    // What the system says can be had without swapping; the physical
    // memory where it cannot say.
    static uint64_t availableOrPhysicalBytes() {
        const uint64_t available = availableMemoryBytes();
        return available != 0 ? available : qvt::physicalMemoryBytes();
    }

    uint64_t total_;
    uint64_t inUse_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
};

}  // namespace

uint64_t conversionBytes(uint64_t planeBytes, uint64_t planes, uint64_t descriptionBytes) {
    uint64_t bytes = 0, description = 0;
    if (!qvt::checkedMultiply(planeBytes, planes, &bytes) ||
        !qvt::checkedMultiply(descriptionBytes, kDescriptionCopies, &description) ||
        !qvt::checkedAdd(bytes, description, &bytes) || !qvt::checkedAdd(bytes, kConversionWorkspaceBytes, &bytes))
        return UINT64_MAX;
    return bytes;
}

BudgetShare::~BudgetShare() {
    if (held_ != 0) MemoryBudget::shared().release(held_);
}

bool BudgetShare::take(uint64_t bytes) {
    if (held_ != 0 || !MemoryBudget::shared().acquire(bytes)) return false;
    held_ = bytes;
    return true;
}

uint64_t BudgetShare::budgetBytes() { return MemoryBudget::shared().total(); }

}  // namespace qvt::cli
