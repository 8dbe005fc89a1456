// The Python host: qvt._qvt, the extension under the qvt package.
//
// A translation of the reader's opened image (qvt/image.h) and nothing
// more: _open opens a file by its path, an image in a Python buffer, or a
// remote object through a Python reader of byte ranges, and gives an Image,
// which hands on what the open found (its fields, by the reader's field
// table, and its axes), reads any choice of planes into memory that a numpy
// array then owns (no copy) or into an array of the caller's, streams its
// planes one at a time, and tells where a raw file's pixels lie and whether
// the file is as it was.  Every verdict is the reader's; a failure goes to
// Python as its number, which the package raises as the class it made from
// the reader's failure table.  Arguments are checked by the package.
//
// Nothing from the reader crosses into Python by exception: it runs without
// the interpreter lock and calls no Python (but a remote object's reader,
// which takes the lock for its call).
//
// What the host adds, because Python needs it and the reader cannot know it:
// - Ctrl-C.  Python runs signal handlers on the main thread only, when that
//   thread runs Python.  So a long read asked for on the main thread runs on
//   a thread of its own while the main thread waits in slices and lets the
//   handlers run; one that raises asks the read to stop (keepGoing) and is
//   raised once it has ended.  A read of a file that does not stop in time
//   is given up, and frees what it holds when it ends.  A short read, and
//   every read of another thread, runs on the calling thread: handing it to
//   another thread would cost more than it gains.  The open of a file on the
//   main thread asks Python's handlers from its keepGoing, since the open
//   of packed data passes over all of its code.
// - iter_planes.  The reader hands planes to a taker, Python asks for them
//   one at a time: a stream reads on a thread of its own, which waits while
//   the caller copies each plane out.
// - Memory of the module's pool (pixel_pool.h), so that a worker of Dask's
//   nanny reads into memory already touched.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <qvt/axes.h>
#include <qvt/image.h>
#include <qvt/reader.h>
#include <qvt/vocabulary.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pixel_pool.h"

#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

#ifndef QVT_MODULE_VERSION
#error "QVT_MODULE_VERSION names the project's version; the build defines it"
#endif

namespace {

// The capsule that owns a pixel buffer; its pointer is the buffer.
constexpr const char* kCapsuleName = "qvt.pixels";

// How long the main thread waits for a read before it lets Python's signal
// handlers run: short enough that Ctrl-C feels immediate, long enough to
// cost nothing.
constexpr std::chrono::milliseconds kSignalSlice{20};

// How long a read of a file asked to stop is waited for before it is given
// up: far more than a piece of any read takes, short enough for a user who
// pressed Ctrl-C.
constexpr std::chrono::milliseconds kStopWait{2000};

// A read of fewer bytes is read on the calling thread, even the main one:
// some 2 ms of raw pixels from the page cache, 30 ms of zlib data, which
// Ctrl-C may wait for.  Handing a read to another thread and back costs some
// 50 us, which in a loop of raw 1024 x 1024 reads (2 MiB, 0.08 ms each) made
// the main thread's reads 1.7 times as slow as another thread's.
std::size_t longReadBytes = std::size_t{16} << 20;

// Work that runs without the interpreter lock and makes no Python call: a
// read, or a stream of planes.  `stopAsked` is what its keepGoing reads;
// `done`, under `mutex`, says that run() has returned.
struct Work {
    std::mutex mutex;
    std::condition_variable changed;  // `done`, and what a stream adds under `mutex`
    bool done = false;
    bool givenUp = false;  // no one waits for it: its thread frees it
    std::atomic<bool> stopAsked{false};
    virtual ~Work() = default;
    virtual void run() = 0;
};

// What only the tests read: the pixel buffers handed out and not yet freed,
// the work running on threads of its own, the planes streams handed on, and
// whether the interpreter lock was held when a read read.  Compiled into
// the tests' build of the extension alone (QVT_PYTHON_TEST_HOOKS).
#ifdef QVT_PYTHON_TEST_HOOKS
std::atomic<long> liveBuffers{0};
std::atomic<long> workOnThreads{0};
std::atomic<long> planesHanded{0};
thread_local int lockHeldWhenRead = -1;  // -1: no read yet on this thread

// A stall of every read and stream at its first keepGoing (once its pixel
// memory is made) and of every plane a stream hands on: the tests' long
// read.  While stallFd is not -1, the read writes "stalled\n" to it, then
// waits until it is -1 again or (unless stallHeedsStop is false) the read is
// asked to stop.
std::mutex stallMutex;
std::condition_variable stallEnded;
int stallFd = -1;
bool stallHeedsStop = true;

void noteBuffers(long change) { liveBuffers.fetch_add(change); }
void noteWorkOnThread(long change) { workOnThreads.fetch_add(change); }
void notePlaneHanded() { planesHanded.fetch_add(1); }
void noteLockWhenRead() { lockHeldWhenRead = PyGILState_Check() != 0 ? 1 : 0; }

void stallIfAsked(const Work& work) {
    std::unique_lock<std::mutex> lock(stallMutex);
    if (stallFd < 0) return;
    static const char note[] = "stalled\n";
    const ssize_t written = ::write(stallFd, note, sizeof note - 1);
    (void)written;  // the test that waits for it fails on its own without it
    stallEnded.wait(lock, [&work] { return stallFd < 0 || (stallHeedsStop && work.stopAsked.load()); });
}

void wakeStalledWork() {
    { std::lock_guard<std::mutex> lock(stallMutex); }
    stallEnded.notify_all();
}
#else
void noteBuffers(long) {}
void noteWorkOnThread(long) {}
void notePlaneHanded() {}
void noteLockWhenRead() {}
void stallIfAsked(const Work&) {}
void wakeStalledWork() {}
#endif

bool keepGoing(void* context) {
    const Work& work = *static_cast<const Work*>(context);
    stallIfAsked(work);
    return !work.stopAsked.load(std::memory_order_relaxed);
}

void askToStop(Work* work) {
    work->stopAsked.store(true);
    { std::lock_guard<std::mutex> lock(work->mutex); }
    work->changed.notify_all();
    wakeStalledWork();
}

bool isDone(Work* work) {
    std::lock_guard<std::mutex> lock(work->mutex);
    return work->done;
}

// Waits without the interpreter lock for `ready` (checked under the work's
// mutex), at most `slice`; whether it came.
template <typename Ready>
bool waitFor(Work& work, std::chrono::milliseconds slice, Ready ready) {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(work.mutex);
    return work.changed.wait_for(lock, slice, ready);
}

// Starts `work` on a thread of its own; false when no thread can be had.
// The thread lets go of its share of the work before it says it is done,
// so that the caller waiting for it frees what it holds (its memory, the
// image's file) before the caller goes on; work given up is freed by the
// thread, when it ends.
bool startThread(const std::shared_ptr<Work>& work) {
    try {
        std::thread([share = work]() mutable {
            noteWorkOnThread(1);
            share->run();
            noteWorkOnThread(-1);
            Work* const ended = share.get();
            std::unique_lock<std::mutex> lock(ended->mutex);
            if (ended->givenUp) return;  // the capture is the last share
            // The waiter holds a share until it sees `done`, and gives up
            // only under the lock.
            share.reset();
            ended->done = true;
            ended->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Gives `work` up unless it has ended; whether it had.
bool giveUpUnlessDone(Work* work) {
    std::lock_guard<std::mutex> lock(work->mutex);
    if (!work->done) work->givenUp = true;
    return work->done;
}

// A signal handler raised while `work` ran: asks it to stop, waits for it to
// end, and raises what the handler raised.  Work that may be given up is
// after kStopWait, or at once on a second exception.
[[noreturn]] void stopAndRaise(const std::shared_ptr<Work>& work, bool mayGiveUp) {
    py::error_already_set raised;
    askToStop(work.get());
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (!waitFor(*work, kSignalSlice, [&] { return work->done; })) {
        if (PyErr_CheckSignals() != 0) {
            raised = py::error_already_set();
            if (mayGiveUp) break;
        }
        if (mayGiveUp && std::chrono::steady_clock::now() >= deadline) break;
    }
    giveUpUnlessDone(work.get());
    throw raised;
}

// The main thread of the main interpreter, the only one on which Python runs
// signal handlers: set when the module is loaded.
unsigned long mainThread = 0;

bool onMainThread() { return PyThread_get_thread_ident() == mainThread; }

// Runs `work` on this thread, or, on the main thread when `long` says so, on
// a thread of its own while this one lets Python's signal handlers run.
void runWork(const std::shared_ptr<Work>& work, bool isLong, bool mayGiveUp) {
    if (!(isLong && onMainThread() && startThread(work))) {
        py::gil_scoped_release unlocked;
        work->run();
        return;
    }
    while (!waitFor(*work, kSignalSlice, [&] { return work->done; }))
        if (PyErr_CheckSignals() != 0) stopAndRaise(work, mayGiveUp);
}

// The keepGoing of an open on the main thread, whose context is when the
// open began: once it has run a signal slice (a pass over much packed code),
// Python's signal handlers, run with the lock taken back for the moment.  A
// handler that raises stops the open and leaves its exception set.  Taking
// the lock back at every open cost the main thread's loop of small reads
// some 5 %.
bool signalsLetGo(void* context) {
    const auto began = *static_cast<const std::chrono::steady_clock::time_point*>(context);
    if (std::chrono::steady_clock::now() - began < kSignalSlice) return true;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool going = PyErr_CheckSignals() == 0;
    PyGILState_Release(state);
    return going;
}

// ---- Pixel memory -------------------------------------------------------------

// A pixel buffer of the module's pool, which a numpy array gives back to when
// it is freed, so that the next read writes memory already touched.
struct PixelBuffer {
    qvt::python::PooledBlock block{};
    std::size_t bytes = 0;
    void* data() const { return block.pages.data; }
};

bool takePixelBuffer(std::size_t bytes, PixelBuffer* buffer) {
    if (!qvt::python::takeBlock(bytes, false, &buffer->block)) return false;
    buffer->bytes = bytes;
    noteBuffers(1);
    return true;
}

void freePixelBuffer(PixelBuffer* buffer) {
    if (buffer->data() == nullptr) return;
    qvt::python::giveBlock(&buffer->block);
    buffer->bytes = 0;
    noteBuffers(-1);
}

struct FreedOnExit {
    PixelBuffer* buffer;
    ~FreedOnExit() { freePixelBuffer(buffer); }
};

// The capsule's pointer is the pixels; its context the PixelBuffer they are
// given back through.
void freePixelCapsule(PyObject* capsule) {
    PixelBuffer* buffer = static_cast<PixelBuffer*>(PyCapsule_GetContext(capsule));
    if (buffer == nullptr) {
        PyErr_Clear();
        return;
    }
    freePixelBuffer(buffer);
    delete buffer;
}

// The array of `shape` over `*buffer` (at least its bytes), which a capsule
// takes over, leaving `*buffer` empty, before the array is made, so that a
// failure on the way frees it once.
py::array arrayOver(PixelBuffer* buffer, bool isFloat, const std::vector<py::ssize_t>& shape) {
    const py::dtype dtype = isFloat ? py::dtype::of<float>() : py::dtype::of<uint16_t>();
    auto owned = std::make_unique<PixelBuffer>(*buffer);
    *buffer = PixelBuffer{};
    void* const pixels = owned->data();
    PyObject* capsule = PyCapsule_New(pixels, kCapsuleName, nullptr);
    const py::object base = py::reinterpret_steal<py::object>(capsule);
    if (capsule == nullptr || PyCapsule_SetContext(capsule, owned.get()) != 0 ||
        PyCapsule_SetDestructor(capsule, freePixelCapsule) != 0) {
        freePixelBuffer(owned.get());
        throw py::error_already_set();
    }
    owned.release();  // the capsule's now
    return py::array(dtype, shape, pixels, base);
}

// _empty_pixels(planes, ny, nx, is_float): an array of (planes, ny, nx)
// pixels of unspecified content in the module's pool, for a caller that
// fills it (qvt.dask's chunks).
py::array emptyPixels(std::size_t planes, py::ssize_t ny, py::ssize_t nx, bool isFloat) {
    std::size_t bytes = 0;
    if (ny < 0 || nx < 0 || !qvt::checkedMultiply(planes, static_cast<std::size_t>(ny), &bytes) ||
        !qvt::checkedMultiply(bytes, static_cast<std::size_t>(nx), &bytes) ||
        !qvt::checkedMultiply(bytes, std::size_t{isFloat ? 4u : 2u}, &bytes))
        throw std::length_error("qvt: no memory can hold so many pixels");
    PixelBuffer buffer;
    if (!takePixelBuffer(bytes, &buffer)) throw std::bad_alloc();
    return arrayOver(&buffer, isFloat, {static_cast<py::ssize_t>(planes), ny, nx});
}

// ---- What the open found ---------------------------------------------------------

// Text from the file, which may hold any bytes: UTF-8 with surrogateescape
// gives every byte back through .encode('utf-8', 'surrogateescape').
py::str fileText(const char* text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// One physical axis as a dict: "factor", "offset" (the shortest decimals of
// the file's floats), "unit", "label" (the file's texts), "standard_unit"
// (the UTF-8 symbol of a length or a time, or None) and "known".
py::dict axisDict(const qvt::PhysicalAxis& axis) {
    py::dict out;
    out["known"] = py::bool_(axis.known);
    out["factor"] = py::float_(axis.factor);
    out["offset"] = py::float_(axis.offset);
    out["unit"] = fileText(axis.unit);
    out["label"] = fileText(axis.label);
    out["standard_unit"] = axis.standardUnit != nullptr ? py::object(py::str(axis.standardUnit)) : py::none();
    return out;
}

// Every field of the reader's table that has a Python name, in its Python
// form by its kind (the pixels None), and "axes", keyed "x", "y", "z", "t"
// and "intensity", so that the package derives none of them.
py::dict fieldsOf(const qvt::OpenedImage* image, const py::object& source) {
    const qvt::ImageRecord& record = qvt::openedRecord(image);
    qvt::ImageFacts facts;
    qvt::openedFacts(image, &facts);
    py::dict out;
    std::size_t count = 0;
    const qvt::ImageField* fields = qvt::imageFields(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const qvt::ImageField& field = fields[i];
        if (field.pythonName == nullptr) continue;
        py::object value = py::none();
        switch (field.kind) {
            case qvt::fieldEmpty:
            case qvt::fieldPixels:
                break;
            case qvt::fieldSource:
                value = source;
                break;
            case qvt::fieldFlag:
                value = py::bool_(qvt::fieldNumberOf(record, field) != 0);
                break;
            case qvt::fieldNumber:
                value = py::int_(qvt::fieldNumberOf(record, field));
                break;
            case qvt::fieldScale: {
                const qvt::AxisScale& scale = qvt::fieldScaleOf(record, field);
                value = py::make_tuple(static_cast<double>(scale.factor), static_cast<double>(scale.offset));
                break;
            }
            case qvt::fieldText:
                value = fileText(qvt::fieldTextOf(record, field));
                break;
            case qvt::fieldAttributes: {
                // From the head: the last block of the file first.
                py::list pairs;
                for (const qvt::AttributeNode* node = qvt::openedAttributes(image).head; node != nullptr;
                     node = node->next)
                    pairs.append(py::make_tuple(fileText(node->name), fileText(node->value)));
                value = pairs;
                break;
            }
            case qvt::fieldEncoding:
                value = py::str(qvt::encodingName(facts.encoding));
                break;
            case qvt::fieldPlaneCount:
                value = py::int_(facts.planeCount);
                break;
            case qvt::fieldAttributesComplete:
                value = py::bool_(facts.attributesComplete);
                break;
        }
        out[field.pythonName] = value;
    }
    const qvt::ImageAxes& axes = qvt::openedAxes(image);
    py::dict axesOut;
    axesOut["x"] = axisDict(axes.x);
    axesOut["y"] = axisDict(axes.y);
    axesOut["z"] = axisDict(axes.z);
    axesOut["t"] = axisDict(axes.t);
    axesOut["intensity"] = axisDict(axes.intensity);
    out["axes"] = axesOut;
    return out;
}

// What a failure reports beside its number, for the package's error.
py::tuple failed(qvt::ReadFailure failure, int error = 0, uint64_t needed = 0, uint64_t available = 0) {
    return py::make_tuple(static_cast<int>(failure), py::make_tuple(error, needed, available));
}

// ---- The image -------------------------------------------------------------------

// The opened image of an Image, shared with its reads and streams, closed
// when the last of them lets go: a read given up ends after the Image is
// gone.
struct Handle {
    qvt::OpenedImage* image = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { qvt::closeImage(image); }
};

// The bytes of a Python object that exports a C-contiguous buffer, held so
// that they stay where they are and cannot be resized while the image reads
// them.  Made and released with the interpreter lock held.
struct HeldBuffer {
    Py_buffer view{};
    explicit HeldBuffer(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { PyBuffer_Release(&view); }
};

// The ImageSource of a remote object: `reader.read_at(offset, bytes)` gives
// bytes (fewer only at the object's end), or None for a failure the reader
// keeps to raise.
int64_t readRange(void* context, uint64_t offset, void* into, std::size_t bytes) {
    const py::gil_scoped_acquire locked;
    PyObject* got =
        PyObject_CallMethod(static_cast<PyObject*>(context), "read_at", "KK", static_cast<unsigned long long>(offset),
                            static_cast<unsigned long long>(bytes));
    int64_t count = -1;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (got != nullptr && PyBytes_Check(got) && PyBytes_AsStringAndSize(got, &data, &size) == 0) {
        count = static_cast<int64_t>(static_cast<std::size_t>(size) < bytes ? static_cast<std::size_t>(size) : bytes);
        std::memcpy(into, data, static_cast<std::size_t>(count));
    }
    Py_XDECREF(got);
    PyErr_Clear();
    return count;
}

// One read of planes (all: none given) into `into`, or into pixel memory it
// takes when `into` is null.
struct PlaneRead : Work {
    std::shared_ptr<Handle> handle;
    qvt::PlaneRequest request;
    std::vector<uint32_t> planes;
    void* into = nullptr;
    std::size_t intoBytes = 0;
    PixelBuffer buffer;
    qvt::ReadFailure failure = qvt::failureNone;
    qvt::ReadDetails details;
    ~PlaneRead() override { freePixelBuffer(&buffer); }
    void run() override {
        noteLockWhenRead();
        failure = qvt::readPlanesInto(handle->image, &request, into, intoBytes, &details);
    }
};

class Image;

// The planes of an image, read one at a time on a thread of its own from the
// moment the stream is made: the reader's plane is copied out of its buffer
// while the reading thread waits in takePlane.
struct StreamWork : Work {
    std::shared_ptr<Handle> handle;
    std::size_t planeBytes = 0;
    qvt::ReadFailure failure = qvt::failureNone;
    // Under `mutex`: the plane offered, null once taken.
    const void* offered = nullptr;

    static bool takePlane(void* context, uint32_t, const void* pixels) {
        StreamWork* self = static_cast<StreamWork*>(context);
        if (self->stopAsked.load()) return false;
        notePlaneHanded();
        stallIfAsked(*self);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->offered = pixels;
        self->changed.notify_all();
        self->changed.wait(lock, [self] { return self->offered == nullptr || self->stopAsked.load(); });
        const bool taken = self->offered == nullptr;
        self->offered = nullptr;
        return taken && !self->stopAsked.load();
    }

    void run() override {
        qvt::PlaneRequest request;
        request.keepGoing = keepGoing;
        request.keepGoingContext = this;
        failure = qvt::streamPlanes(handle->image, &request, qvt::PlaneTaker{takePlane, this}, nullptr);
    }
};

class PlaneStream;

// _qvt.Image: what _open gives.
class Image {
  public:
    std::shared_ptr<Handle> handle;  // null once closed
    std::unique_ptr<HeldBuffer> held;
    py::object reader;  // a remote object's, which the reads call
    bool ofFile = false;
    qvt::ImageFacts facts;

    qvt::OpenedImage* opened() const {
        if (!handle) throw std::invalid_argument("qvt: read of a closed image");
        return handle->image;
    }

    // (plane count, ny, nx, is_float, encoding)
    py::tuple layout() const {
        const qvt::ImageRecord& record = qvt::openedRecord(opened());
        return py::make_tuple(facts.planeCount, record.ny, record.nx, record.isFloat != 0,
                              qvt::encodingName(facts.encoding));
    }

    py::dict fields(const py::object& source) const { return fieldsOf(opened(), source); }

    // read(planes, squeeze) -> (0, array) or (failure, report): the planes
    // (None: every plane), as (planes, ny, nx), or (ny, nx) for one plane
    // when `squeeze`.
    py::tuple read(const std::optional<std::vector<uint32_t>>& planes, bool squeeze) {
        auto work = readOf(planes);
        uint64_t bytes = 0;
        const qvt::ReadFailure failure = qvt::planeReadBytes(work->handle->image, &work->request, &bytes);
        if (failure != qvt::failureNone) return refused(*work, failure);
        if (!takePixelBuffer(static_cast<std::size_t>(bytes), &work->buffer)) return failed(qvt::failureNoMemory);
        work->into = work->buffer.data();
        work->intoBytes = work->buffer.bytes;
        runWork(work, bytes >= longReadBytes, ofFile);
        if (work->failure != qvt::failureNone) return refused(*work, work->failure);
        const qvt::ImageRecord& record = qvt::openedRecord(work->handle->image);
        const auto count =
            static_cast<py::ssize_t>(planes ? planes->size() : static_cast<std::size_t>(facts.planeCount));
        std::vector<py::ssize_t> shape{count, record.ny, record.nx};
        if (squeeze && count == 1) shape.erase(shape.begin());
        return py::make_tuple(0, arrayOver(&work->buffer, record.isFloat != 0, shape));
    }

    // read_into(out, planes) -> (0, None) or (failure, report): the planes
    // into `out`, a writable C-contiguous buffer of the caller's.
    py::tuple readInto(const py::object& out, const std::optional<std::vector<uint32_t>>& planes) {
        auto work = readOf(planes);
        Py_buffer view{};
        if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        struct Released {
            Py_buffer* view;
            ~Released() { PyBuffer_Release(view); }
        } released{&view};
        work->into = view.buf;
        work->intoBytes = static_cast<std::size_t>(view.len);
        // Never given up: it writes the caller's memory.
        runWork(work, work->intoBytes >= longReadBytes, false);
        if (work->failure != qvt::failureNone) return refused(*work, work->failure);
        return py::make_tuple(0, py::none());
    }

    // The offset of raw plane 0 in the file, or the failure's negative.
    int64_t rawOffset() const {
        uint64_t offset = 0;
        uint64_t bytes = 0;
        const qvt::ReadFailure failure = qvt::rawPlaneSpan(opened(), 0, &offset, &bytes);
        return failure == qvt::failureNone ? static_cast<int64_t>(offset) : -static_cast<int64_t>(failure);
    }

    int unchanged() const { return static_cast<int>(qvt::checkUnchanged(opened())); }

    // The memory the image reads stays held while a read or a stream of
    // another thread still uses the image; the Image's end lets it go then.
    void close() {
        if (handle.use_count() <= 1) held.reset();
        handle.reset();
    }

    std::unique_ptr<PlaneStream> stream(const py::object& self);

  private:
    std::shared_ptr<PlaneRead> readOf(const std::optional<std::vector<uint32_t>>& planes) const {
        auto work = std::make_shared<PlaneRead>();
        work->handle = handle;
        opened();
        if (planes) {
            work->planes = *planes;
            work->request.planes = work->planes.data();
            work->request.planeCount = work->planes.size();
        }
        // The array takes the read's memory itself: nothing else per pixel.
        work->request.memoryLimit = qvt::physicalMemoryBytes();
        work->request.keepGoing = keepGoing;
        work->request.keepGoingContext = work.get();
        return work;
    }

    // The report of a read refused or failed.  Planes of more lines than a
    // read's buffer counts (an int32) are refused as of a header no buffer
    // can hold; for this host's callers, whose header was good, that is
    // memory the read cannot have, as planes of more bytes than the
    // machine's are.
    py::tuple refused(PlaneRead& work, qvt::ReadFailure failure) const {
        qvt::ReadDetails& details = work.details;
        if (failure == qvt::failureNoMemory && details.bytesNeeded == 0)
            qvt::readPlanesInto(work.handle->image, &work.request, nullptr, 0, &details);
        if (failure != qvt::failureInvalidHeader)
            return failed(failure, 0, details.bytesNeeded, details.bytesAvailable);
        const uint64_t lines = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
        const int32_t ny = qvt::openedRecord(work.handle->image).ny;
        const uint64_t most = ny > 0 ? lines / static_cast<uint64_t>(ny) * facts.planeBytes : 0;
        return failed(qvt::failureNoMemory, 0, work.planes.size() * facts.planeBytes,
                      std::min<uint64_t>(qvt::physicalMemoryBytes(), most));
    }
};

// _PlaneStream: next() gives (0, array) for each plane in file order, then
// (0, None), or (failure, report) when the read fails; close() stops the
// read and waits for it to end, as the stream's end does when it is freed.
class PlaneStream {
  public:
    PlaneStream(const std::shared_ptr<StreamWork>& work, py::object owner, bool ofFile, bool isFloat, int32_t ny,
                int32_t nx)
        : work_(work), owner_(std::move(owner)), ofFile_(ofFile), isFloat_(isFloat), ny_(ny), nx_(nx) {}
    PlaneStream(const PlaneStream&) = delete;
    PlaneStream& operator=(const PlaneStream&) = delete;
    ~PlaneStream() { close(); }

    py::tuple next() {
        if (process_ != ::getpid()) throw std::runtime_error("qvt: the planes were being read by another process");
        if (!work_) return py::make_tuple(0, py::none());
        for (;;) {
            PixelBuffer copy;
            const FreedOnExit freed{&copy};
            bool offered = false;
            bool copied = false;
            {
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> lock(work_->mutex);
                work_->changed.wait_for(lock, kSignalSlice,
                                        [this] { return work_->offered != nullptr || work_->done; });
                // Copied while the reader waits, under the lock, so that a
                // stop asked by another thread cannot free the plane under
                // the copy.
                offered = work_->offered != nullptr;
                if (offered && (copied = takePixelBuffer(work_->planeBytes, &copy))) {
                    std::memcpy(copy.data(), work_->offered, work_->planeBytes);
                    work_->offered = nullptr;
                    work_->changed.notify_all();
                }
            }
            if (offered) {
                if (!copied) {
                    close();
                    throw std::bad_alloc();
                }
                return py::make_tuple(0, arrayOver(&copy, isFloat_, {ny_, nx_}));
            }
            if (isDone(work_.get())) {
                const qvt::ReadFailure failure = work_->failure;
                work_.reset();
                return failure == qvt::failureNone ? py::make_tuple(0, py::none()) : failed(failure);
            }
            if (PyErr_CheckSignals() != 0) {
                std::shared_ptr<Work> work = std::move(work_);
                stopAndRaise(work, ofFile_);
            }
        }
    }

    void close() {
        if (!work_) return;
        std::shared_ptr<StreamWork> work = std::move(work_);
        // In a child of fork the reading thread is not there to wait for.
        if (process_ != ::getpid()) return;
        askToStop(work.get());
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (!waitFor(*work, kSignalSlice, [&] { return work->done; }))
            if (ofFile_ && std::chrono::steady_clock::now() >= deadline) {
                giveUpUnlessDone(work.get());
                return;
            }
    }

  private:
    std::shared_ptr<StreamWork> work_;  // null once ended or closed
    py::object owner_;                  // the Image, whose memory a stream of memory reads
    bool ofFile_;
    bool isFloat_;
    py::ssize_t ny_;
    py::ssize_t nx_;
    pid_t process_ = ::getpid();
};

std::unique_ptr<PlaneStream> Image::stream(const py::object& self) {
    const qvt::ImageRecord& record = qvt::openedRecord(opened());
    auto work = std::make_shared<StreamWork>();
    work->handle = handle;
    work->planeBytes = static_cast<std::size_t>(facts.planeBytes);
    if (!startThread(work)) throw std::runtime_error("qvt: no thread can be had to read the planes on");
    return std::make_unique<PlaneStream>(work, self, ofFile, record.isFloat != 0, record.ny, record.nx);
}

// _open(path, memory, reader, size) -> (0, Image) or (failure, report): the
// file at `path` (the file system's bytes), else the image in `memory` (an
// object with a C-contiguous buffer, held while the Image lives), else the
// remote object of `size` bytes that `reader` reads.
py::tuple openImage(const py::object& path, const py::object& memory, const py::object& reader, uint64_t size) {
    auto image = std::make_unique<Image>();
    auto handle = std::make_shared<Handle>();
    qvt::OpenOptions options;
    options.allocator = qvt::python::kPooledAllocator;
    options.memoryLimit = qvt::physicalMemoryBytes();
    const auto began = std::chrono::steady_clock::now();
    if (onMainThread()) {
        options.keepGoing = signalsLetGo;
        options.keepGoingContext = const_cast<std::chrono::steady_clock::time_point*>(&began);
    }
    qvt::OpenedImage** opened = &handle->image;
    qvt::ReadFailure failure = qvt::failureNone;
    int error = 0;
    if (!path.is_none()) {
        const std::string name = path.cast<std::string>();
        image->ofFile = true;
        py::gil_scoped_release unlocked;
        errno = 0;
        failure = qvt::openImageFile(name.c_str(), &options, opened);
        error = errno;  // what open said, for a file that cannot be opened
    } else if (!memory.is_none()) {
        image->held = std::make_unique<HeldBuffer>(memory);
        const Py_buffer& view = image->held->view;
        py::gil_scoped_release unlocked;
        failure = qvt::openImageMemory(view.buf, static_cast<std::size_t>(view.len), &options, opened);
    } else {
        qvt::ImageSource source;
        source.readAt = readRange;
        source.bytes = size;
        source.context = reader.ptr();
        image->reader = reader;
        py::gil_scoped_release unlocked;
        failure = qvt::openImageSource(&source, &options, opened);
    }
    if (failure == qvt::failureStopped && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (failure != qvt::failureNone) return failed(failure, error);
    qvt::openedFacts(handle->image, &image->facts);
    image->handle = std::move(handle);
    return py::make_tuple(0, py::cast(std::move(image)));
}

// The open of a file or of memory and a read of planes (None: every plane)
// in one call, as qvt.read makes them, so that the open's pass over packed
// code is the read's decoding: the pixels in the module's pool, asked for
// by the reader once it has read the header.
struct OpenAndRead : Work {
    std::shared_ptr<Handle> handle = std::make_shared<Handle>();
    std::string path;  // or else `memory`
    const Py_buffer* memory = nullptr;
    std::vector<uint32_t> planes;
    bool choice = false;
    // On the calling thread of the main thread: the open and the read ask
    // Python's signal handlers once they have run a signal slice, as _open
    // does.
    bool asksSignals = false;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    PixelBuffer buffer;
    qvt::ReadFailure failure = qvt::failureNone;
    qvt::ReadDetails details;
    int error = 0;
    ~OpenAndRead() override { freePixelBuffer(&buffer); }

    static void* providePixels(void* context, std::size_t bytes) {
        OpenAndRead& self = *static_cast<OpenAndRead*>(context);
        return takePixelBuffer(bytes, &self.buffer) ? self.buffer.data() : nullptr;
    }

    static bool openGoesOn(void* context) {
        OpenAndRead& self = *static_cast<OpenAndRead*>(context);
        if (self.stopAsked.load(std::memory_order_relaxed)) return false;
        return !self.asksSignals || signalsLetGo(&self.began);
    }

    static bool readGoesOn(void* context) {
        OpenAndRead& self = *static_cast<OpenAndRead*>(context);
        return keepGoing(context) && (!self.asksSignals || signalsLetGo(&self.began));
    }

    void run() override {
        noteLockWhenRead();
        qvt::OpenOptions options;
        options.allocator = qvt::python::kPooledAllocator;
        options.memoryLimit = qvt::physicalMemoryBytes();
        options.keepGoing = openGoesOn;
        options.keepGoingContext = this;
        qvt::PlaneRequest request;
        if (choice) {
            request.planes = planes.data();
            request.planeCount = planes.size();
        }
        // The array takes the read's memory itself: nothing else per pixel.
        request.memoryLimit = qvt::physicalMemoryBytes();
        request.keepGoing = readGoesOn;
        request.keepGoingContext = this;
        request.providePixels = providePixels;
        request.provideContext = this;
        qvt::ImagePixels pixels;  // the pool's block in `buffer`
        errno = 0;
        failure = memory == nullptr
                      ? qvt::openImageFileAndRead(path.c_str(), &options, &request, &handle->image, &pixels, &details)
                      : qvt::openImageMemoryAndRead(memory->buf, static_cast<std::size_t>(memory->len), &options,
                                                    &request, &handle->image, &pixels, &details);
        error = errno;  // what open said, for a file that cannot be opened
        if (failure != qvt::failureNone) freePixelBuffer(&buffer);
    }
};

// _open_and_read(path, memory, planes, squeeze) -> (0, Image, array) or
// (failure, report, None): the file at `path` (the file system's bytes),
// else the image in `memory`, opened and read as _open and Image.read
// would, in one call.  A read of the main thread whose source holds
// longReadBytes or more (a raw read of that many bytes, as Image.read
// counts them; packed and zlib data hold more pixels than bytes) runs on a
// thread of its own, as Image.read's does.
py::tuple openAndRead(const py::object& path, const py::object& memory,
                      const std::optional<std::vector<uint32_t>>& planes, bool squeeze) {
    auto image = std::make_unique<Image>();
    auto work = std::make_shared<OpenAndRead>();
    if (planes) {
        work->planes = *planes;
        work->choice = true;
    }
    uint64_t sourceBytes = 0;
    if (!path.is_none()) {
        work->path = path.cast<std::string>();
        image->ofFile = true;
        struct stat status {};
        if (::stat(work->path.c_str(), &status) == 0 && status.st_size > 0)
            sourceBytes = static_cast<uint64_t>(status.st_size);
    } else {
        image->held = std::make_unique<HeldBuffer>(memory);
        work->memory = &image->held->view;
        sourceBytes = static_cast<uint64_t>(image->held->view.len);
    }
    const bool isLong = sourceBytes >= longReadBytes;
    work->asksSignals = onMainThread() && !isLong;
    runWork(work, isLong, image->ofFile);
    if (work->failure == qvt::failureStopped && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (work->failure != qvt::failureNone)
        return py::make_tuple(static_cast<int>(work->failure),
                              py::make_tuple(work->error, work->details.bytesNeeded, work->details.bytesAvailable),
                              py::none());
    qvt::openedFacts(work->handle->image, &image->facts);
    image->handle = work->handle;
    const qvt::ImageRecord& record = qvt::openedRecord(work->handle->image);
    const auto count =
        static_cast<py::ssize_t>(planes ? planes->size() : static_cast<std::size_t>(image->facts.planeCount));
    std::vector<py::ssize_t> shape{count, record.ny, record.nx};
    if (squeeze && count == 1) shape.erase(shape.begin());
    py::array pixels = arrayOver(&work->buffer, record.isFloat != 0, shape);
    return py::make_tuple(0, py::cast(std::move(image)), std::move(pixels));
}

// The reader's failures as (failure, mnemonic, code, summary), from which
// the package makes its exception classes and their messages.
py::tuple failureRows() {
    std::size_t count = 0;
    const qvt::FailureText* texts = qvt::failureTexts(&count);
    py::list rows;
    for (std::size_t i = 0; i < count; ++i)
        rows.append(py::make_tuple(static_cast<int>(texts[i].failure), texts[i].mnemonic,
                                   static_cast<int>(texts[i].code), texts[i].summary));
    return py::tuple(rows);
}

// The Python names of the image's fields, in the table's order.
py::tuple pythonFieldNames() {
    std::size_t count = 0;
    const qvt::ImageField* fields = qvt::imageFields(&count);
    py::list names;
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i].pythonName != nullptr) names.append(fields[i].pythonName);
    return py::tuple(names);
}

#ifdef QVT_PYTHON_TEST_HOOKS
void addTestHooks(py::module_& module) {
    module.attr("CAPSULE_NAME") = kCapsuleName;
    module.attr("SMALLEST_POOLED_BYTES") = qvt::python::kSmallestPooledBytes;
    module.def(
        "_live_buffers", [] { return liveBuffers.load(); }, "Pixel buffers handed out and not yet freed.");
    module.def(
        "_pooled_bytes", [] { return qvt::python::pooledBytes(); }, "The bytes of the pool's idle blocks.");
    module.def(
        "_pool_bound", [] { return qvt::python::pooledBytesBound(); }, "The most the pool keeps idle.");
    module.def(
        "_set_pool_bound", [](std::size_t bytes) { qvt::python::setPooledBytesBound(bytes); }, py::arg("bytes"),
        "Sets the most the pool keeps idle; 0: the machine's share.");
    module.def(
        "_planes_handed", [] { return planesHanded.load(); }, "Planes the streams have been handed.");
    module.def(
        "_tasks_running", [] { return workOnThreads.load(); }, "Reads and streams on threads of their own.");
    module.def(
        "_set_long_read_bytes", [](std::size_t bytes) { longReadBytes = bytes; }, py::arg("bytes"),
        "Sets the bytes from which the main thread's reads run on a thread of their own.");
    module.def(
        "_lock_held",
        []() -> py::object {
            if (lockHeldWhenRead < 0) return py::none();
            return py::bool_(lockHeldWhenRead != 0);
        },
        "Whether the interpreter lock was held when this thread's last read read; None before any read.");
    module.def(
        "_stall_reads",
        [](int fd, bool heedStop) {
            {
                std::lock_guard<std::mutex> lock(stallMutex);
                stallFd = fd;
                stallHeedsStop = heedStop;
            }
            stallEnded.notify_all();
        },
        py::arg("fd"), py::arg("heed_stop") = true,
        "fd >= 0: every read at its first stop check, and every plane a stream hands on, writes \"stalled\\n\" to "
        "fd and waits until it is asked to stop (unless heed_stop is false) or called with -1.");
}
#else
void addTestHooks(py::module_&) {}
#endif

}  // namespace

PYBIND11_MODULE(_qvt, module) {
    module.doc() = "The reader's host for Python; use the qvt package, not this module.";
    module.attr("__version__") = QVT_MODULE_VERSION;
    module.attr("FAILURES") = failureRows();
    module.attr("FAILURE_BAD_PLANES") = static_cast<int>(qvt::failureBadPlanes);
    module.attr("FAILURE_STOPPED") = static_cast<int>(qvt::failureStopped);
    module.attr("FAILURE_FILE_CHANGED") = static_cast<int>(qvt::failureFileChanged);
    module.attr("IMAGE_FIELDS") = pythonFieldNames();
    module.attr("MAX_PLANE") = static_cast<uint64_t>(UINT32_MAX);
    // The most lines one read's buffer holds: the record's line count is an
    // int32_t (qvt/reader.h).
    module.attr("MAX_LINES") = static_cast<int64_t>(std::numeric_limits<int32_t>::max());
    mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    module.def("_open", &openImage, py::arg("path"), py::arg("memory"), py::arg("reader"), py::arg("size"),
               "Opens an image; (0, Image) or (failure, report).");
    module.def("_open_and_read", &openAndRead, py::arg("path"), py::arg("memory"), py::arg("planes"),
               py::arg("squeeze"),
               "Opens an image and reads its planes; (0, Image, array) or (failure, report, None).");
    module.def("_empty_pixels", &emptyPixels, py::arg("planes"), py::arg("ny"), py::arg("nx"), py::arg("is_float"),
               "An array of (planes, ny, nx) pixels of unspecified content, in the module's pooled memory.");
    py::class_<Image>(module, "Image", "An opened image.")
        .def_property_readonly("layout", &Image::layout, "(plane count, ny, nx, is_float, encoding)")
        .def("fields", &Image::fields, py::arg("source"), "The image's fields and axes, as a dict.")
        .def("read", &Image::read, py::arg("planes"), py::arg("squeeze"), "(0, array) or (failure, report).")
        .def("read_into", &Image::readInto, py::arg("out"), py::arg("planes"), "(0, None) or (failure, report).")
        .def("raw_offset", &Image::rawOffset, "Where raw plane 0 lies, or a failure's negative.")
        .def("unchanged", &Image::unchanged, "0, or the failure of a file changed since the open.")
        .def(
            "stream", [](py::object self) { return self.cast<Image&>().stream(self); }, "A _PlaneStream.")
        .def("close", &Image::close, "Lets go of the image; reads that use it finish first.");
    py::class_<PlaneStream>(module, "_PlaneStream", "Every plane of an image, one at a time.")
        .def("next", &PlaneStream::next, "(0, plane), then (0, None); (failure, report) on failure.")
        .def("close", &PlaneStream::close, "Stops the read and waits for it to end.");
    addTestHooks(module);
}
