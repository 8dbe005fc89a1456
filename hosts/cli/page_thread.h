// A second thread for the pages of one conversion, so that decoding and
// writing overlap: the reader's thread copies each plane it is handed into
// the one slot and goes on decoding the next, while this thread writes the
// pages of the plane in the slot (compressing them, for most outputs the
// longer part).  The reader's thread waits while the slot is full, so that
// one plane more than a conversion on one thread is held.
#ifndef QVT_CLI_PAGE_THREAD_H
#define QVT_CLI_PAGE_THREAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace qvt::cli {

class PageThread {
  public:
    // What the thread does with each plane: writes its pages.
    using Work = void (*)(void* context, uint32_t plane, const void* pixels);

    PageThread() = default;
    ~PageThread();  // stop
    PageThread(const PageThread&) = delete;
    PageThread& operator=(const PageThread&) = delete;

    // Makes the slot of `planeBytes` and starts the thread; false, with
    // nothing started, when either cannot be had.
    bool start(std::size_t planeBytes, Work work, void* context);

    bool running() const { return thread_.joinable(); }

    // On the reader's thread: waits until the slot is free, copies the
    // plane into it and hands it to the thread.
    void hand(uint32_t plane, const void* pixels);

    // On the reader's thread: waits for the pages of the plane in the slot,
    // if any, and ends the thread.  Everything the thread did is seen by the
    // caller from then on.
    void stop();

  private:
    void run();

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<unsigned char[]> slot_;
    std::size_t planeBytes_ = 0;
    uint32_t plane_ = 0;
    bool full_ = false;
    bool ending_ = false;
    Work work_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace qvt::cli

#endif  // QVT_CLI_PAGE_THREAD_H
