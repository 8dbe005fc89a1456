#include "page_thread.h"

#include <cstring>
#include <exception>
#include <new>

namespace qvt::cli {

PageThread::~PageThread() { stop(); }

bool PageThread::start(std::size_t planeBytes, Work work, void* context) {
    slot_.reset(new (std::nothrow) unsigned char[planeBytes > 0 ? planeBytes : 1]);
    if (slot_ == nullptr) return false;
    planeBytes_ = planeBytes;
    work_ = work;
    context_ = context;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {  // no thread, or no memory for its state
        slot_.reset();
        return false;
    }
    return true;
}

void PageThread::hand(uint32_t plane, const void* pixels) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return !full_; });
    // The thread waits for full_ and touches the slot only after it is set.
    std::memcpy(slot_.get(), pixels, planeBytes_);
    plane_ = plane;
    full_ = true;
    changed_.notify_all();
}

void PageThread::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set under the mutex, so that run cannot miss it between testing its condition and going
        // to sleep.
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
    slot_.reset();
}

void PageThread::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        changed_.wait(hold, [this] { return full_ || ending_; });
        // full_ is tested before ending_ counts, so a plane handed just before stop is still
        // written.
        if (!full_) return;  // ending, and every plane handed is written
        const uint32_t plane = plane_;
        // The work runs unlocked; full_ stays true meanwhile, which holds hand back from
        // overwriting the slot.
        hold.unlock();
        work_(context_, plane, slot_.get());
        hold.lock();
        full_ = false;
        changed_.notify_all();
    }
}

}  // namespace qvt::cli
