// The progress bar of qvt convert: on standard error, only when that is a
// terminal, once the work has taken more than a second.  Failure lines go
// through the same lock, so that they never land inside the bar.
#ifndef QVT_CLI_PROGRESS_H
#define QVT_CLI_PROGRESS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace qvt::cli {

class Progress {
  public:
    Progress(std::size_t total, bool enabled);
    ~Progress();  // stops the bar and clears its line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance() { done_.fetch_add(1, std::memory_order_relaxed); }

  private:
    void run();
    void draw();
    std::size_t total_;
    std::atomic<std::size_t> done_{0};
    bool shown_ = false;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// Writes one line to standard error, clearing the bar first when it is shown.
void writeErrorLine(const std::string& line);

// Writes `text` to standard output and flushes it, as one write under a lock
// of its own.  False when it (or an earlier one) failed: a closed pipe, a full
// disk.  The first failure's reason is kept for standardOutputFailure.
bool writeOutputText(const std::string& text);

// The same without the flush: stdio writes it when its buffer fills, and
// flushOutputText (or standardOutputStatus) writes the rest.  For output of
// many small pieces, such as a listing of each of thousands of files.
bool bufferOutputText(const std::string& text);

// Writes what bufferOutputText holds; false as writeOutputText.
bool flushOutputText();

// Empty while every write to standard output succeeded, else the reason of
// the first that failed ("Broken pipe").
std::string standardOutputFailure();

// kExitOk, or after a failed write to standard output its failure line
// ("qvt: (standard output): write error: Broken pipe (code 74)") and 74.
int standardOutputStatus();

}  // namespace qvt::cli

#endif  // QVT_CLI_PROGRESS_H
