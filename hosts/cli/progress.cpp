/*
 * Draws a progress bar on standard error from a worker thread, and gives the program locked writes
 * to its two output streams. Callers raise an atomic count, which the worker samples at each
 * redraw until the destructor stops and joins it. Error lines and the bar share one lock and one
 * flag, so either knows what the terminal shows. Standard output has a separate lock and remembers
 * its first failure, which later decides the exit status.
 */
#include "progress.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "exit_status.h"

namespace qvt::cli {

namespace {

constexpr auto kQuietPeriod = std::chrono::seconds(1);
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kBarWidth = 40;

std::mutex& errorLock() {
    static std::mutex lock;
    return lock;
}

std::atomic<bool> barOnScreen{false};

const char kClearLine[] = "\r\033[K";

std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

std::string outputFailure;  // under outputLock

}  // namespace

void writeErrorLine(const std::string& line) {
    std::lock_guard<std::mutex> hold(errorLock());
    std::string text = barOnScreen.load() ? kClearLine + line : line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace {

// Writes `text` (if any) to stdout, then flushes when asked; under outputLock.
bool putOutput(const std::string* text, bool flush) {
    // A failure is final: later calls write nothing, so the first reason is kept.
    if (!outputFailure.empty()) return false;
    // Cleared so that a stale errno from earlier work is not taken for the reason.
    errno = 0;
    const bool written = text == nullptr || std::fwrite(text->data(), 1, text->size(), stdout) == text->size();
    if (written && (!flush || std::fflush(stdout) == 0) && !std::ferror(stdout)) return true;
    outputFailure = errno != 0 ? std::strerror(errno) : "write error";
    return false;
}

}  // namespace

bool writeOutputText(const std::string& text) {
    std::lock_guard<std::mutex> hold(outputLock());
    return putOutput(&text, true);
}

bool bufferOutputText(const std::string& text) {
    std::lock_guard<std::mutex> hold(outputLock());
    return putOutput(&text, false);
}

bool flushOutputText() {
    std::lock_guard<std::mutex> hold(outputLock());
    return putOutput(nullptr, true);
}

std::string standardOutputFailure() {
    std::lock_guard<std::mutex> hold(outputLock());
    if (outputFailure.empty() && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        outputFailure = errno != 0 ? std::strerror(errno) : "write error";
    return outputFailure;
}

int standardOutputStatus() {
    const std::string failure = standardOutputFailure();
    if (failure.empty()) return kExitOk;
    writeErrorLine("qvt: (standard output): write error: " + failure + " (code " + std::to_string(kExitWriteError) +
                   ")");
    return kExitWriteError;
}

Progress::Progress(std::size_t total, bool enabled) : total_(total) {
    // A total of 0 starts no thread, so nothing is drawn.
    if (enabled && total > 0 && isatty(STDERR_FILENO)) {
        try {
            thread_ = std::thread(&Progress::run, this);
        } catch (const std::exception&) {
            // No bar where no thread can be had; the work goes on.
        }
    }
}

Progress::~Progress() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set under mutex_, so the worker cannot miss the wake between testing stop_ and going to
        // sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The join above makes the worker's last write to shown_ visible here without a lock.
    if (shown_) {
        std::lock_guard<std::mutex> hold(errorLock());
        std::fputs(kClearLine, stderr);
        std::fflush(stderr);
        barOnScreen = false;
    }
}

void Progress::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    // True means stop_ came within the quiet period, so short work draws nothing.
    if (wake_.wait_for(hold, kQuietPeriod, [this] { return stop_; })) return;
    while (!stop_) {
        draw();
        wake_.wait_for(hold, kRedrawPeriod, [this] { return stop_; });
    }
}

void Progress::draw() {
    const std::size_t done = done_.load(std::memory_order_relaxed);
    // Multiplies before dividing to keep the fraction: 30 of 120 gives 1200 / 120 = 10 marks.
    const std::size_t filled = total_ == 0 ? kBarWidth : done * kBarWidth / total_;
    std::string bar = "\rqvt: [";
    bar.append(filled, '#');
    bar.append(kBarWidth - filled, '.');
    bar += "] " + std::to_string(done) + "/" + std::to_string(total_) + " files";
    // Taken while run holds mutex_; the destructor never holds both, so the two cannot deadlock.
    std::lock_guard<std::mutex> hold(errorLock());
    std::fwrite(bar.data(), 1, bar.size(), stderr);
    std::fflush(stderr);
    shown_ = true;
    barOnScreen = true;
}

}  // namespace qvt::cli
