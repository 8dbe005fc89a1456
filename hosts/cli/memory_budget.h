// The memory that all the files qvt convert works on at once (-j) share: the
// memory available (MemAvailable on Linux, GlobalMemoryStatusEx on Windows)
// when the first conversion began.  Each
// conversion holds its share from the moment the file's sizes are known to
// its end: what it really holds, the reader's buffer of one plane and the
// planes kept for pages asked for out of file order, the description of its
// outputs, and a workspace for the rest.
#ifndef QVT_CLI_MEMORY_BUDGET_H
#define QVT_CLI_MEMORY_BUDGET_H

#include <cstdint>

namespace qvt::cli {

// What a conversion holds besides its planes, at most: the reader's line,
// file buffer and inflater, libtiff's strip buffer (strips are about 1 MiB)
// with its codec's state (zstd's, a few MiB, is the largest), or qvt's
// deflate strips (4 MiB of them at a time, with a compressor per thread),
// or libpng's rows and its zlib state.
constexpr uint64_t kConversionWorkspaceBytes = uint64_t{16} << 20;

// What the outputs say of a file (the TIFF's description, the texts of a
// set of PNG), which its attribute pairs can make many times larger than its
// pixels, is held this many times at most: qvt's text (twice while it is
// made, three times as it is cut to size), then beside it the copy libtiff or
// libpng keeps and libpng's compressed form of a long text chunk.
constexpr uint64_t kDescriptionCopies = 3;

// The bytes a conversion holds at once: `planes` planes of `planeBytes`, the
// copies of a description of `descriptionBytes` and the workspace;
// UINT64_MAX when that does not fit in 64 bits.
uint64_t conversionBytes(uint64_t planeBytes, uint64_t planes, uint64_t descriptionBytes);

// A share of the run's budget, given back when the object goes.
class BudgetShare {
  public:
    BudgetShare() = default;
    ~BudgetShare();
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Takes `bytes` of the budget, waiting while the other conversions hold
    // what they need; false at once when `bytes` is more than the whole
    // budget.  A share that holds never waits for more: take is called once.
    bool take(uint64_t bytes);

    // The whole budget, for the message of a refusal.
    static uint64_t budgetBytes();

  private:
    uint64_t held_ = 0;
};

}  // namespace qvt::cli

#endif  // QVT_CLI_MEMORY_BUDGET_H
