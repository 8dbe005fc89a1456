// The Python host: qvt._qvt, the extension under the qvt package.
//
// As thin as the MEX gateway: it calls the reader once per read and hands
// the record, the attribute list and the pixels to Python.  A read is of a
// file by its path (readImageFile) or of an image in a Python buffer
// (readImageMemory).  The pixels are decoded straight into memory that the
// numpy array then owns through a capsule (no copy), and the interpreter lock
// is released for the whole read and decode, so that threads read files in
// parallel.  Arguments are checked by the Python side (src/qvt/__init__.py).
// The names come from the reader's vocabulary: an image's attributes are its
// field table's Python names, filled by the kind of each field, and a failure
// is returned as its number, which the package raises as the class it made
// from the reader's failure table.
//
// Nothing from the reader crosses into Python by exception: the read runs
// without the interpreter lock and without any Python call, and what it holds
// is released by ReadHold on every path.
//
// On the main thread, where Python runs its signal handlers, a long read runs
// on a thread of its own while the calling thread waits in short slices and
// lets the handlers run between them.  When a handler raises (Ctrl-C's
// KeyboardInterrupt), the calling thread asks the read to stop
// (ReadOptions::keepGoing, asked between pieces of the read), waits for it
// to end, and raises: the read has then freed all it held.  A read of a file
// that does not stop in time (an inflate by libdeflate of a whole image,
// which is not asked within, or a file system that does not answer) is
// given up instead, and frees all it holds when it ends on its thread.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <qvt/axes.h>
#include <qvt/reader.h>
#include <qvt/vocabulary.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pixel_pool.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace py = pybind11;

#ifndef QVT_MODULE_VERSION
#error "QVT_MODULE_VERSION names the project's version; the build defines it"
#endif

namespace {

// The capsule that owns a pixel buffer; its pointer is the buffer.
constexpr const char* kCapsuleName = "qvt.pixels";

// Where raw pixel data begins in a file, right after the 256-byte header
// (reader.h): where the package maps it for mmap=True, and reads a
// QvtFile's raw planes.
constexpr int kRawPixelOffset = 256;

// One read, on whatever thread runs it: run() makes no Python call and
// throws nothing.  `stopAsked` is what the read's keepGoing reads; `done`,
// under `mutex`, tells the thread that waits for it that run() has returned.
struct Task {
    std::mutex mutex;
    std::condition_variable changed;  // `done`, and whatever a task adds under `mutex`
    bool done = false;
    std::atomic<bool> stopAsked{false};

    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task() = default;
    virtual void run() = 0;
    // Frees what the read holds, once it has ended: called by the thread
    // that waited for it, so that the memory is back by the time that thread
    // returns to Python, whichever thread lets go of the task last.
    virtual void release() {}
};

bool keepGoing(void* context) { return !static_cast<const Task*>(context)->stopAsked.load(std::memory_order_relaxed); }

// What only the tests read: the pixel buffers handed out and not yet freed,
// the reads running and the reading threads, and whether the interpreter
// lock was held when the reader asked for pixel memory.  Compiled into the
// tests' build of the extension alone, which defines QVT_PYTHON_TEST_HOOKS:
// the module that is installed counts nothing and has no test function.
#ifdef QVT_PYTHON_TEST_HOOKS
std::atomic<long> liveBuffers{0};
std::atomic<long> tasksRunning{0};
std::atomic<long> planesHanded{0};
// Per thread: -1 while the read of this thread has not asked, else 0 or 1.
// The read may ask on a thread of its own (see runWatchingSignals): what
// it saw is kept with it and noted for the calling thread when it ends.
thread_local int lockHeldWhenAsked = -1;

// A stall of every read that asks for pixel memory, after the buffer is
// made, and of every plane a streamed read hands on: the tests' long read,
// as long as they like.  While stallFd is not -1, the read writes
// "stalled\n" to it, then waits until it is -1 again or the read is asked to
// stop.
std::mutex stallMutex;
std::condition_variable stallEnded;
int stallFd = -1;
bool stallHeedsStop = true;  // false: a read that does not stop in time, for the tests of giving it up

void noteReadBegins() { lockHeldWhenAsked = -1; }
int lockHeldNow() { return PyGILState_Check() != 0 ? 1 : 0; }
void noteReadEnded(int lockHeld) { lockHeldWhenAsked = lockHeld; }
void noteBufferMade() { liveBuffers.fetch_add(1); }
void noteBufferFreed() { liveBuffers.fetch_sub(1); }
void noteTaskBegins() { tasksRunning.fetch_add(1); }
void noteTaskEnds() { tasksRunning.fetch_sub(1); }
void notePlaneHanded() { planesHanded.fetch_add(1); }

void stallIfAsked(const Task& task) {
    std::unique_lock<std::mutex> lock(stallMutex);
    if (stallFd < 0) return;
    static const char note[] = "stalled\n";
    const ssize_t written = ::write(stallFd, note, sizeof note - 1);
    (void)written;  // the test that waits for it fails on its own without it
    stallEnded.wait(lock, [&task] { return stallFd < 0 || (stallHeedsStop && task.stopAsked.load()); });
}

// A read asked to stop leaves its stall.
void wakeStalledReads() {
    { std::lock_guard<std::mutex> lock(stallMutex); }
    stallEnded.notify_all();
}
#else
void noteReadBegins() {}
int lockHeldNow() { return -1; }
void noteReadEnded(int) {}
void noteBufferMade() {}
void noteBufferFreed() {}
void noteTaskBegins() {}
void noteTaskEnds() {}
void notePlaneHanded() {}
void stallIfAsked(const Task&) {}
void wakeStalledReads() {}
#endif

void askToStop(Task* task) {
    task->stopAsked.store(true);
    { std::lock_guard<std::mutex> lock(task->mutex); }
    task->changed.notify_all();
    wakeStalledReads();
}

// A pixel buffer of this module: `bytes` bytes at block.pages.data, from the
// module's pool (pixel_pool.h), which a numpy array gives back to when it is
// freed, so that the next read writes memory already touched.
struct PixelBuffer {
    qvt::python::PooledBlock block{};
    std::size_t bytes = 0;
    void* data() const { return block.pages.data; }
};

// `bytes` (at least one) bytes, zero-filled when `zeroed`; false when no
// memory can be had.
bool takePixelBuffer(std::size_t bytes, bool zeroed, PixelBuffer* buffer) {
    if (!qvt::python::takeBlock(bytes, zeroed, &buffer->block)) return false;
    buffer->bytes = bytes;
    noteBufferMade();
    return true;
}

void freePixelBuffer(PixelBuffer* buffer) {
    if (buffer->data() == nullptr) return;
    qvt::python::giveBlock(&buffer->block);
    buffer->bytes = 0;
    noteBufferFreed();
}

// What providePixels records: the buffer it handed out (the host's, so ours
// to free).
struct Provided {
    const Task* task = nullptr;  // the read, for the tests' stall
    PixelBuffer buffer;
    int lockHeld = -1;  // for the tests' _lock_held
};

// The reader calls this at most once, after every check of the file, from
// the thread that reads and without the interpreter lock; it must not throw
// and makes no Python call (PyGILState_Check may be called at any time).
void* providePixels(void* context, std::size_t bytes) {
    Provided* provided = static_cast<Provided*>(context);
    provided->lockHeld = lockHeldNow();
    if (!takePixelBuffer(bytes, true, &provided->buffer)) return nullptr;
    stallIfAsked(*provided->task);
    return provided->buffer.data();
}

// The capsule's pointer is the pixels; its context the PixelBuffer they
// are given back through.
void freePixelCapsule(PyObject* capsule) {
    PixelBuffer* buffer = static_cast<PixelBuffer*>(PyCapsule_GetContext(capsule));
    if (buffer == nullptr) {
        PyErr_Clear();
        return;
    }
    freePixelBuffer(buffer);
    delete buffer;
}

// Everything one read holds, released on every path.
struct ReadHold {
    qvt::ImageRecord record{};
    qvt::AttributeList list{};
    Provided provided;
    ReadHold() = default;
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    ~ReadHold() { release(); }
    void release() {
        qvt::releaseImagePixels(&record);
        qvt::freeAttributeList(&list);
        freePixelBuffer(&provided.buffer);
    }
};

// Where a read reads from: a file by its path, or the bytes of a Python
// buffer, which the caller holds (HeldBuffer) until the read has ended.
struct Source {
    std::string path;
    const void* bytes = nullptr;
    std::size_t size = 0;
    bool inMemory = false;
};

qvt::ReadResult readSource(const Source& source, const qvt::ReadOptions& options, qvt::ImageRecord* record,
                           qvt::AttributeList* list, qvt::ReadReport* report) {
    if (source.inMemory) return qvt::readImageMemory(source.bytes, source.size, options, record, list, report);
    return qvt::readImageFile(source.path.c_str(), options, record, list, report);
}

// The bytes of a Python object that exports a C-contiguous buffer (bytes,
// bytearray, memoryview, a numpy array, mmap.mmap), held so that they stay
// where they are and the object cannot be resized while they are read.
// Made and released with the interpreter lock held.
class HeldBuffer {
  public:
    explicit HeldBuffer(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    void describe(Source* source) const {
        source->inMemory = true;
        source->bytes = view_.buf;
        source->size = static_cast<std::size_t>(view_.len);
    }

  private:
    Py_buffer view_{};
};

// Text from the file, which may hold any bytes: UTF-8 with surrogateescape
// gives every byte back through .encode('utf-8', 'surrogateescape').
py::str fileText(const char* text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::tuple scaleOf(const qvt::AxisScale& scale) {
    return py::make_tuple(static_cast<double>(scale.factor), static_cast<double>(scale.offset));
}

// The bytes of `planes` planes of the record's size, or false when no
// memory could hold them.
bool planeBytes(const qvt::ImageRecord& record, std::size_t planes, std::size_t* bytes) {
    return record.nx >= 0 && record.ny >= 0 &&
           qvt::checkedMultiply(static_cast<std::size_t>(record.nx), static_cast<std::size_t>(record.ny), bytes) &&
           qvt::checkedMultiply(*bytes, record.isFloat ? std::size_t{4} : std::size_t{2}, bytes) &&
           qvt::checkedMultiply(*bytes, planes, bytes);
}

// The array over `*buffer` of `planeCount` planes of the record's size: one
// plane as (ny, nx), several as (planes, ny, nx).  A capsule takes the buffer
// over (and `*buffer` is empty) before the array is made, so that a failure
// on the way frees it exactly once.
py::object pixelArray(const qvt::ImageRecord& record, std::size_t planeCount, PixelBuffer* buffer) {
    py::dtype dtype = record.isFloat ? py::dtype::of<float>() : py::dtype::of<uint16_t>();
    std::vector<py::ssize_t> shape;
    if (planeCount != 1) shape.push_back(static_cast<py::ssize_t>(planeCount));
    shape.push_back(record.ny);
    shape.push_back(record.nx);

    // The array takes over only a buffer of at least its size.
    std::size_t expected = 0;
    if (!planeBytes(record, planeCount, &expected) ||
        expected > static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()))
        throw std::length_error("qvt: the reader reported a pixel buffer no memory can hold");
    if (expected == 0) return py::array(dtype, shape);  // an empty image: no pixel to share
    if (buffer->data() == nullptr || buffer->bytes < expected)
        throw std::runtime_error("qvt: the reader filled no pixel buffer of the image's size");

    auto owned = std::make_unique<PixelBuffer>(*buffer);
    void* const pixels = owned->data();
    PyObject* capsule = PyCapsule_New(pixels, kCapsuleName, nullptr);
    if (capsule == nullptr) throw py::error_already_set();
    py::object base = py::reinterpret_steal<py::object>(capsule);
    if (PyCapsule_SetContext(capsule, owned.get()) != 0 || PyCapsule_SetDestructor(capsule, freePixelCapsule) != 0)
        throw py::error_already_set();
    owned.release();  // the capsule's now
    *buffer = PixelBuffer{};
    return py::array(dtype, shape, pixels, base);
}

// _empty_pixels(planes, ny, nx, is_float): an array of (planes, ny, nx)
// pixels of unspecified content, in the memory of the module's pool, for a
// caller that fills it (qvt.dask's chunks of several files): a chunk in the
// C library's memory would be fresh pages for every chunk in a Dask worker.
py::object emptyPixels(std::size_t planes, int32_t ny, int32_t nx, bool isFloat) {
    qvt::ImageRecord record{};
    record.nx = nx;
    record.ny = ny;
    record.isFloat = isFloat ? 1 : 0;
    std::size_t bytes = 0;
    if (!planeBytes(record, planes, &bytes)) throw std::length_error("qvt: no memory can hold so many pixels");
    PixelBuffer buffer;
    if (bytes > 0 && !takePixelBuffer(bytes, false, &buffer)) throw std::bad_alloc();
    struct Unowned {
        PixelBuffer* buffer;
        ~Unowned() { freePixelBuffer(buffer); }
    } unowned{&buffer};
    py::object array = pixelArray(record, planes, &buffer);
    return planes == 1 ? array.attr("reshape")(1, ny, nx) : array;
}

py::list attributePairs(const qvt::AttributeList& list) {
    // From the head: the last block of the file first, the order of the
    // structure's "Attributes" text.
    py::list pairs;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        pairs.append(py::make_tuple(fileText(node->name), fileText(node->value)));
    return pairs;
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

// The axes of the reader's one definition (qvt/axes.h), keyed "x", "y",
// "z", "t" and "intensity", so that the package derives none of them.
py::dict axesDict(const ReadHold& hold) {
    const qvt::ImageAxes axes = qvt::imageAxesOf(hold.record, hold.list);
    py::dict out;
    out["x"] = axisDict(axes.x);
    out["y"] = axisDict(axes.y);
    out["z"] = axisDict(axes.z);
    out["t"] = axisDict(axes.t);
    out["intensity"] = axisDict(axes.intensity);
    return out;
}

// The value of one field of the image in its Python form, by its kind.
py::object fieldValue(const qvt::ImageField& field, const ReadHold& hold, const qvt::ReadReport& report,
                      const py::object& source, const py::object& data) {
    const qvt::ImageRecord& record = hold.record;
    switch (field.kind) {
        case qvt::fieldEmpty:
            return py::none();
        case qvt::fieldSource:
            return source;
        case qvt::fieldPixels:
            return data;
        case qvt::fieldFlag:
            return py::bool_(qvt::fieldNumberOf(record, field) != 0);
        case qvt::fieldNumber:
            return py::int_(qvt::fieldNumberOf(record, field));
        case qvt::fieldScale:
            return scaleOf(qvt::fieldScaleOf(record, field));
        case qvt::fieldText:
            return fileText(qvt::fieldTextOf(record, field));
        case qvt::fieldAttributes:
            return attributePairs(hold.list);
        case qvt::fieldEncoding:
            return py::str(qvt::encodingName(report.encoding));
        case qvt::fieldPlaneCount:
            return py::int_(report.planeCount);
        case qvt::fieldAttributesComplete:
            return py::bool_(report.attributesComplete);
    }
    throw std::logic_error("qvt: a field of a kind this module does not know");
}

// The Python names of the image's fields, in the table's order: the
// attributes _read fills.
py::tuple pythonFieldNames() {
    std::size_t count = 0;
    const qvt::ImageField* fields = qvt::imageFields(&count);
    py::list names;
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i].pythonName != nullptr) names.append(fields[i].pythonName);
    return py::tuple(names);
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

// The reader's ReadOptions of every read of this module: at most the
// machine's physical memory, and stopped when `task` is asked to stop.
qvt::ReadOptions optionsFor(Task* task) {
    qvt::ReadOptions options{};
    // The array takes the reader's buffer itself: nothing else per pixel.
    options.memoryLimit = qvt::physicalMemoryBytes();
    options.hostBytesPerPixel = 0;
    options.keepGoing = keepGoing;
    options.keepGoingContext = task;
    // The read's own memory (a zlib stream's bytes, the reader's plane of a
    // streamed read) from the pool too.
    options.allocator = qvt::python::kPooledAllocator;
    return options;
}

// What a read of a file opened before (qvt.open) expects of its header: a
// header of other sizes, encoding, image type or grid is a file that changed
// since, whose pixels would not fit what the caller made for them.
struct Header {
    int32_t encoding = 0;
    int32_t imageType = 0;
    int32_t isFloat = 0;
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t nz = 0;
    int32_t nf = 0;
    int32_t grid = 0;
    bool operator==(const Header& other) const {
        return encoding == other.encoding && imageType == other.imageType && isFloat == other.isFloat &&
               nx == other.nx && ny == other.ny && nz == other.nz && nf == other.nf && grid == other.grid;
    }
};

constexpr std::size_t kHeaderNumbers = 8;

Header headerOf(const qvt::ImageRecord& record, const qvt::ReadReport& report) {
    return Header{static_cast<int32_t>(report.encoding),
                  record.imageType,
                  record.isFloat,
                  record.nx,
                  record.ny,
                  record.nz,
                  record.nf,
                  record.grid};
}

py::tuple headerTuple(const Header& h) {
    return py::make_tuple(h.encoding, h.imageType, h.isFloat, h.nx, h.ny, h.nz, h.nf, h.grid);
}

std::optional<Header> headerFrom(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    const auto n = value.cast<std::vector<int32_t>>();
    if (n.size() != kHeaderNumbers) throw std::invalid_argument("qvt: a header is 8 numbers");
    return Header{n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]};
}

// One whole read, of every plane or of those asked for.
struct ReadTask : Task {
    Source source;
    bool pixels = true;
    std::optional<std::vector<uint32_t>> planes;
    std::optional<Header> expected;
    ReadHold hold;
    qvt::ReadReport report{};
    qvt::ReadResult result = qvt::readOk;
    bool headerChanged = false;  // the header is not what was expected
    int error = 0;

    void run() override {
        noteTaskBegins();
        qvt::ReadOptions options = optionsFor(this);
        options.skipPixels = !pixels;
        if (planes) {
            options.planes = planes->data();
            options.planeCount = planes->size();
        }
        hold.provided.task = this;
        options.providePixels = providePixels;
        options.provideContext = &hold.provided;
        errno = 0;
        result = readSource(source, options, &hold.record, &hold.list, &report);
        error = errno;  // what open or fstat said, for a file that cannot be opened
        if (result == qvt::readOk && expected && !(headerOf(hold.record, report) == *expected)) headerChanged = true;
        noteTaskEnds();
    }
    void release() override { hold.release(); }
};

// How long the main thread waits for a read before it lets Python's signal
// handlers run: short enough that Ctrl-C feels immediate, long enough to
// cost nothing.
constexpr std::chrono::milliseconds kSignalSlice{20};

// How long a read of a file asked to stop is waited for before it is given
// up: far more than a piece of any read takes, short enough for a user who
// pressed Ctrl-C.
constexpr std::chrono::milliseconds kStopWait{2000};

// The threads that read for the main thread (and the planes of iter_planes
// for any thread), kept from one read to the next: a thread made per read
// costs more than a small read.  One is enough while no read is given up; a
// read given up keeps its thread until it ends, and the next read takes
// another.  Streams of iter_planes that live at once take a thread each;
// once they end, every thread but kIdleReadingThreads ends too.  The list
// is never destroyed, since a thread may still be reading when the process
// exits; made anew in a child of fork, which has none of its parent's
// threads.  Taken and made with the interpreter lock held.
struct ReadingThread {
    std::mutex mutex;
    std::condition_variable woken;
    std::shared_ptr<Task> task;  // the next read
};

// The reading threads kept waiting for the next read: the one the main
// thread's reads take in turn.  A thread beyond them ends with its read, so
// that a hundred streams left behind keep no hundred threads (nor their
// planes: their memory goes back to the pool, which keeps a bounded amount).
constexpr std::size_t kIdleReadingThreads = 1;

struct ReadingThreads {
    pid_t process = ::getpid();
    std::mutex mutex;
    std::vector<ReadingThread*> idle;
    std::size_t alive = 0;
};

ReadingThreads* readingThreads = nullptr;

void readFor(ReadingThreads* threads, ReadingThread* self) {
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->woken.wait(lock, [self] { return self->task != nullptr; });
            task = std::move(self->task);
        }
        task->run();
        // Idle again before the read is seen to end, so that the next read
        // finds this thread rather than make one; or gone, when enough
        // threads wait already.
        bool stays = false;
        {
            std::lock_guard<std::mutex> lock(threads->mutex);
            stays = threads->idle.size() < kIdleReadingThreads;
            if (stays)
                threads->idle.push_back(self);
            else
                --threads->alive;
        }
        {
            std::lock_guard<std::mutex> lock(task->mutex);
            task->done = true;
        }
        task->changed.notify_all();
        // A read given up is freed here, with the last reference to it.
        task.reset();
        if (!stays) {
            // No one else knows this thread: it is in no list.
            delete self;
            return;
        }
    }
}

ReadingThreads* currentReadingThreads() {
    if (readingThreads == nullptr || readingThreads->process != ::getpid()) readingThreads = new ReadingThreads;
    return readingThreads;
}

// Starts `task` on a reading thread; false when no thread can be had.
bool startTask(const std::shared_ptr<Task>& task) {
    ReadingThreads* threads = currentReadingThreads();
    ReadingThread* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        if (!threads->idle.empty()) {
            reader = threads->idle.back();
            threads->idle.pop_back();
        }
    }
    if (reader == nullptr) {
        auto made = std::make_unique<ReadingThread>();
        try {
            std::thread(readFor, threads, made.get()).detach();
        } catch (const std::system_error&) {
            return false;
        }
        reader = made.release();
        std::lock_guard<std::mutex> lock(threads->mutex);
        ++threads->alive;
    }
    {
        std::lock_guard<std::mutex> lock(reader->mutex);
        reader->task = task;
    }
    reader->woken.notify_one();
    return true;
}

// Runs `task` on this thread.
void runHere(Task* task) {
    task->run();
    std::lock_guard<std::mutex> lock(task->mutex);
    task->done = true;
}

// A task whose read has ended is released by the thread that waited for it;
// one given up, by its reading thread when it ends.
void releaseIfEnded(Task* task) {
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        if (!task->done) return;
    }
    task->release();
}

// Releases the task's hold when the call that made it returns, on every path.
struct ReleasedOnReturn {
    Task* task;
    ~ReleasedOnReturn() { releaseIfEnded(task); }
};

// Waits without the interpreter lock for `ready` (checked under the task's
// mutex), at most `slice`; whether it came.
template <typename Ready>
bool waitFor(Task& task, std::chrono::milliseconds slice, Ready ready) {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(task.mutex);
    return task.changed.wait_for(lock, slice, ready);
}

// A signal handler raised while `task` ran: asks it to stop, waits for it to
// end, and raises what the handler raised.  A task that reads a file is given
// up after kStopWait, or at once on a second exception; a task that reads a
// Python buffer is always waited for, since it reads memory that the caller
// holds only until it returns.
[[noreturn]] void stopAndRaise(const std::shared_ptr<Task>& task, bool mayGiveUp) {
    py::error_already_set raised;
    askToStop(task.get());
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (!waitFor(*task, kSignalSlice, [&] { return task->done; })) {
        if (PyErr_CheckSignals() != 0) {
            raised = py::error_already_set();
            if (mayGiveUp) break;
        }
        if (mayGiveUp && std::chrono::steady_clock::now() >= deadline) break;
    }
    releaseIfEnded(task.get());
    throw raised;
}

// Runs `task` on a reading thread while this thread lets Python's signal
// handlers run between slices; on this thread itself when no reading thread
// can be had.
void runWatchingSignals(const std::shared_ptr<Task>& task, bool mayGiveUp) {
    if (!startTask(task)) {
        py::gil_scoped_release unlocked;
        runHere(task.get());
        return;
    }
    while (!waitFor(*task, kSignalSlice, [&] { return task->done; }))
        if (PyErr_CheckSignals() != 0) stopAndRaise(task, mayGiveUp);
}

// The main thread of the main interpreter, the only one on which Python runs
// signal handlers: set when the module is loaded.
unsigned long mainThread = 0;

// A file of fewer bytes is read on the calling thread: even as one zlib
// stream at deflate's best ratio (about 1000 to 1) its pixels are at most
// some 64 MiB, which take a fraction of a second, and handing a small read
// to another thread and back costs more than the read itself.
constexpr std::size_t kLongReadBytes = 64 * 1024;

// Raw pixel data of fewer bytes, in a file whose header is known, is read on
// the calling thread: a few milliseconds from a disk, a fraction of one from
// the page cache, where the handing over would be a large part of the read.
constexpr uint64_t kLongRawBytes = 4 * 1024 * 1024;

bool mayReadLong(const Source& source) {
    if (source.inMemory) return source.size >= kLongReadBytes;
    struct stat status {};
    return ::stat(source.path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uintmax_t>(status.st_size) >= kLongReadBytes;
}

// Runs a task that reads `source` on this thread, or on a reading thread
// while this one watches for signals when it may take long on the main
// thread: when `rawBytes` is given, when the read reads as many bytes of
// raw pixel data.
void runTask(const std::shared_ptr<Task>& task, const Source& source, std::optional<uint64_t> rawBytes = std::nullopt) {
    const bool onMainThread = PyThread_get_thread_ident() == mainThread;
    bool watched = false;
    {
        py::gil_scoped_release unlocked;
        watched = onMainThread && (rawBytes ? *rawBytes >= kLongRawBytes : mayReadLong(source));
        if (!watched) runHere(task.get());
    }
    if (watched) runWatchingSignals(task, !source.inMemory);
}

// The bytes of raw pixel data that a read of `planes` (every plane: null)
// of a file of a known header reads; nothing for any other encoding.
std::optional<uint64_t> rawBytesOf(const std::optional<Header>& header, bool pixels,
                                   const std::optional<std::vector<uint32_t>>& planes) {
    if (!header || header->encoding != qvt::encodingRaw) return std::nullopt;
    if (!pixels) return 0;  // passed over with a seek
    qvt::ImageRecord record{};
    record.nx = header->nx;
    record.ny = header->ny;
    record.isFloat = header->isFloat;
    std::size_t bytes = 0;
    const std::size_t count =
        planes ? planes->size()
               : static_cast<std::size_t>(std::max(header->nz, 0)) * static_cast<std::size_t>(std::max(header->nf, 0));
    if (!planeBytes(record, count, &bytes)) return std::nullopt;
    return bytes;
}

// The source of a read: `path`, the file system's bytes without a NUL, or
// else `memory`, an object with a C-contiguous buffer, held by `held`.
Source sourceOf(const py::object& path, const py::object& memory, std::unique_ptr<HeldBuffer>* held) {
    Source source;
    if (!path.is_none()) {
        source.path = path.cast<py::bytes>();
        return source;
    }
    *held = std::make_unique<HeldBuffer>(memory);
    (*held)->describe(&source);
    return source;
}

// What a failed read reports, for the package's error.
py::dict failureReport(const qvt::ReadReport& report, int error) {
    py::dict out;
    out["errno"] = error;
    out["bytes_needed"] = report.bytesNeeded;
    out["bytes_available"] = report.bytesAvailable;
    out["plane_count"] = report.planeCount;
    return out;
}

// _read(path, memory, source, pixels, planes, expected, fields) -> (failure,
// dict).
// `path` is the file system's bytes, without a NUL, or None for `memory`, an
// object with a C-contiguous buffer; `source` is what the image names as its
// file; `planes` None or 0-based plane numbers, checked by the caller;
// `expected` None or the header (as the dict's "header" gives it) the file
// must still have.  On success the failure is 0 and the dict holds every
// field of the table that has a Python name, and "header"; on failure, what
// the report says of it.  With `withFields` false, success gives the pixels
// alone in place of the dict.
py::tuple readImage(const py::object& path, const py::object& memory, const py::object& sourceName, bool pixels,
                    const std::optional<std::vector<uint32_t>>& planes, const py::object& expected, bool withFields) {
    std::unique_ptr<HeldBuffer> held;
    auto task = std::make_shared<ReadTask>();
    const ReleasedOnReturn released{task.get()};
    task->source = sourceOf(path, memory, &held);
    task->pixels = pixels;
    task->planes = planes;
    task->expected = headerFrom(expected);
    noteReadBegins();
    runTask(task, task->source, rawBytesOf(task->expected, pixels, planes));
    noteReadEnded(task->hold.provided.lockHeld);
    const qvt::ReadReport& report = task->report;
    if (task->headerChanged) return py::make_tuple(static_cast<int>(qvt::failureFileChanged), failureReport(report, 0));
    if (task->result != qvt::readOk)
        return py::make_tuple(static_cast<int>(report.failure), failureReport(report, task->error));

    py::object data = py::none();
    if (pixels) {
        const std::size_t planeCount = planes ? planes->size() : static_cast<std::size_t>(report.planeCount);
        data = pixelArray(task->hold.record, planeCount, &task->hold.provided.buffer);
    }
    if (!withFields) return py::make_tuple(0, data);
    py::dict out;
    std::size_t count = 0;
    const qvt::ImageField* fields = qvt::imageFields(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i].pythonName != nullptr)
            out[fields[i].pythonName] = fieldValue(fields[i], task->hold, report, sourceName, data);
    out["axes"] = axesDict(task->hold);
    out["header"] = headerTuple(headerOf(task->hold.record, report));
    return py::make_tuple(0, out);
}

qvt::ReadResult streamSource(const Source& source, const qvt::ReadOptions& options, const qvt::PlaneSink& sink,
                             qvt::ImageRecord* record, qvt::AttributeList* list, qvt::ReadReport* report) {
    if (source.inMemory) return qvt::streamImageMemory(source.bytes, source.size, options, sink, record, list, report);
    return qvt::streamImageFile(source.path.c_str(), options, sink, record, list, report);
}

// Planes of a file opened before, streamed into one buffer in the order
// asked for (a plane asked for twice is copied twice), the read stopped once
// the last of them is in: a stream of zlib data is inflated only up to it.
struct PlanesTask : Task {
    Source source;
    std::vector<uint32_t> wanted;  // in the buffer's order
    std::vector<uint32_t> kept;    // sorted, each once: what the reader hands on
    Header expected;
    ReadHold hold;  // hold.provided.buffer is the buffer of the planes
    qvt::ReadReport report{};
    qvt::ReadResult result = qvt::readOk;
    bool headerChanged = false;
    bool noMemory = false;
    uint64_t bytesNeeded = 0;
    uint64_t bytesAvailable = 0;
    std::size_t onePlane = 0;
    std::size_t taken = 0;
    int error = 0;

    static bool begin(void* context, const qvt::ImageRecord& record, const qvt::AttributeList&,
                      const qvt::ReadReport& report) {
        PlanesTask* self = static_cast<PlanesTask*>(context);
        if (!(headerOf(record, report) == self->expected)) {
            self->headerChanged = true;
            return false;
        }
        std::size_t bytes = 0;
        const uint64_t limit = qvt::physicalMemoryBytes();
        if (!planeBytes(record, 1, &self->onePlane) || !planeBytes(record, self->wanted.size(), &bytes) ||
            (limit != 0 && bytes > limit)) {
            self->noMemory = true;
            self->bytesNeeded = planeBytes(record, self->wanted.size(), &bytes) ? bytes : UINT64_MAX;
            self->bytesAvailable = limit;
            return false;
        }
        Provided& provided = self->hold.provided;
        // Every byte is written by the planes taken.
        if (!takePixelBuffer(bytes, false, &provided.buffer)) {
            self->noMemory = true;
            return false;
        }
        return true;
    }

    static bool takePlane(void* context, uint32_t plane, const void* pixels) {
        PlanesTask* self = static_cast<PlanesTask*>(context);
        if (self->stopAsked.load()) return false;
        notePlaneHanded();
        stallIfAsked(*self);
        uint8_t* const buffer = static_cast<uint8_t*>(self->hold.provided.buffer.data());
        for (std::size_t i = 0; i < self->wanted.size(); ++i)
            if (self->wanted[i] == plane) std::memcpy(buffer + i * self->onePlane, pixels, self->onePlane);
        return ++self->taken < self->kept.size();
    }

    void run() override {
        noteTaskBegins();
        qvt::ReadOptions options = optionsFor(this);
        options.planes = kept.data();
        options.planeCount = kept.size();
        const qvt::PlaneSink sink{begin, takePlane, this};
        errno = 0;
        result = streamSource(source, options, sink, &hold.record, &hold.list, &report);
        error = errno;
        // Stopped here once the last plane was in; planes without pixels are
        // never handed on, and the read then goes to its end.
        if (result == qvt::readStopped && taken == kept.size() && !stopAsked.load()) result = qvt::readOk;
        noteTaskEnds();
    }
    void release() override { hold.release(); }

    int failure() {
        if (headerChanged) return qvt::failureFileChanged;
        if (noMemory) {
            report.bytesNeeded = bytesNeeded;
            report.bytesAvailable = bytesAvailable;
            return qvt::failureNoMemory;
        }
        return result == qvt::readOk ? 0 : static_cast<int>(report.failure);
    }
};

// _read_planes(path, memory, planes, expected) -> (failure, array or dict):
// the planes (0-based, checked by the caller, in any order with repeats) of
// a file whose header must be `expected`, as one array of shape (planes, ny,
// nx), or (ny, nx) for one; on failure, what the report says of it.
py::tuple readPlanes(const py::object& path, const py::object& memory, const std::vector<uint32_t>& planes,
                     const py::object& expected) {
    std::unique_ptr<HeldBuffer> held;
    auto task = std::make_shared<PlanesTask>();
    const ReleasedOnReturn released{task.get()};
    task->source = sourceOf(path, memory, &held);
    task->wanted = planes;
    task->kept = planes;
    std::sort(task->kept.begin(), task->kept.end());
    task->kept.erase(std::unique(task->kept.begin(), task->kept.end()), task->kept.end());
    const std::optional<Header> header = headerFrom(expected);
    if (!header) throw std::invalid_argument("qvt: _read_planes reads a file of a known header");
    task->expected = *header;
    runTask(task, task->source);
    const int failure = task->failure();
    if (failure != 0) return py::make_tuple(failure, failureReport(task->report, task->error));
    return py::make_tuple(0, pixelArray(task->hold.record, planes.size(), &task->hold.provided.buffer));
}

// The planes of a streamed read, handed one at a time from the reading
// thread to the thread that iterates: the reader's plane is copied out of
// its buffer while it waits in takePlane, so that the read holds one plane,
// and the caller the one it is given and the one it had.
struct StreamTask : Task {
    Source source;
    Header expected;
    ReadHold hold;
    qvt::ReadReport report{};
    qvt::ReadResult result = qvt::readOk;
    bool headerChanged = false;
    std::size_t onePlane = 0;
    int error = 0;
    // Under `mutex`: the plane the reader offers, null once taken.
    const void* offered = nullptr;
    uint32_t offeredPlane = 0;

    static bool begin(void* context, const qvt::ImageRecord& record, const qvt::AttributeList&,
                      const qvt::ReadReport& report) {
        StreamTask* self = static_cast<StreamTask*>(context);
        if (!(headerOf(record, report) == self->expected) || !planeBytes(record, 1, &self->onePlane)) {
            self->headerChanged = true;
            return false;
        }
        return true;
    }

    static bool takePlane(void* context, uint32_t plane, const void* pixels) {
        StreamTask* self = static_cast<StreamTask*>(context);
        if (self->stopAsked.load()) return false;
        notePlaneHanded();
        stallIfAsked(*self);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->offered = pixels;
        self->offeredPlane = plane;
        self->changed.notify_all();
        self->changed.wait(lock, [self] { return self->offered == nullptr || self->stopAsked.load(); });
        const bool taken = self->offered == nullptr;
        self->offered = nullptr;
        return taken && !self->stopAsked.load();
    }

    void run() override {
        noteTaskBegins();
        qvt::ReadOptions options = optionsFor(this);
        const qvt::PlaneSink sink{begin, takePlane, this};
        errno = 0;
        result = streamSource(source, options, sink, &hold.record, &hold.list, &report);
        error = errno;
        noteTaskEnds();
    }
    void release() override { hold.release(); }
};

// _PlaneStream(path, memory, expected): every plane of a file whose header
// must be `expected`, read on a reading thread from the moment it is made.
// next() gives (0, array, plane) for each plane in file order, then (0,
// None, -1), or (failure, dict, -1) when the read fails; close() stops the
// read and waits for it to end, as the stream's end does when it is freed.
class PlaneStream {
  public:
    PlaneStream(const py::object& path, const py::object& memory, const py::object& expected) {
        task_ = std::make_shared<StreamTask>();
        task_->source = sourceOf(path, memory, &held_);
        const std::optional<Header> header = headerFrom(expected);
        if (!header) throw std::invalid_argument("qvt: _PlaneStream reads a file of a known header");
        task_->expected = *header;
        if (!startTask(task_)) throw std::runtime_error("qvt: no thread can be had to read the planes on");
    }
    PlaneStream(const PlaneStream&) = delete;
    PlaneStream& operator=(const PlaneStream&) = delete;
    ~PlaneStream() { close(); }

    py::tuple next() {
        if (process_ != ::getpid()) throw std::runtime_error("qvt: the planes were being read by another process");
        if (!task_) return py::make_tuple(0, py::none(), -1);
        for (;;) {
            PixelBuffer copy;
            bool copied = false;
            uint32_t plane = 0;
            bool offered = false;
            bool ended = false;
            {
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> lock(task_->mutex);
                task_->changed.wait_for(lock, kSignalSlice,
                                        [this] { return task_->offered != nullptr || task_->done; });
                if (task_->offered != nullptr) {
                    // Copied while the reader waits, under the lock, so that
                    // a stop asked by another thread cannot free the plane
                    // under the copy.
                    offered = true;
                    // From the pool: one plane after another, each in
                    // memory the ones before touched.
                    copied = takePixelBuffer(task_->onePlane, false, &copy);
                    if (copied) {
                        std::memcpy(copy.data(), task_->offered, task_->onePlane);
                        plane = task_->offeredPlane;
                        task_->offered = nullptr;
                        task_->changed.notify_all();
                    }
                } else {
                    ended = task_->done;
                }
            }
            if (offered) {
                if (!copied) {
                    close();
                    throw std::bad_alloc();
                }
                // The array takes the copy over; freed here if it cannot.
                struct Unowned {
                    PixelBuffer* buffer;
                    ~Unowned() { freePixelBuffer(buffer); }
                } unowned{&copy};
                py::object array = pixelArray(task_->hold.record, 1, &copy);
                return py::make_tuple(0, array, plane);
            }
            if (ended) return finish();
            if (PyErr_CheckSignals() != 0) {
                std::shared_ptr<StreamTask> task = std::move(task_);
                stopAndRaise(task, !task->source.inMemory);
            }
        }
    }

    void close() {
        if (!task_) return;
        std::shared_ptr<StreamTask> task = std::move(task_);
        // In a child of fork the reading thread is not there to wait for.
        if (process_ != ::getpid()) return;
        askToStop(task.get());
        const bool mayGiveUp = !task->source.inMemory;
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (!waitFor(*task, kSignalSlice, [&] { return task->done; }))
            if (mayGiveUp && std::chrono::steady_clock::now() >= deadline) break;
        releaseIfEnded(task.get());
    }

  private:
    py::tuple finish() {
        std::shared_ptr<StreamTask> task = std::move(task_);
        const ReleasedOnReturn released{task.get()};
        if (task->headerChanged) return py::make_tuple(static_cast<int>(qvt::failureFileChanged), py::dict(), -1);
        if (task->result != qvt::readOk)
            return py::make_tuple(static_cast<int>(task->report.failure), failureReport(task->report, task->error), -1);
        return py::make_tuple(0, py::none(), -1);
    }

    std::unique_ptr<HeldBuffer> held_;  // released after the read has ended
    std::shared_ptr<StreamTask> task_;  // null once ended or closed
    pid_t process_ = ::getpid();
};

#ifdef QVT_PYTHON_TEST_HOOKS
void addTestHooks(py::module_& module) {
    module.attr("CAPSULE_NAME") = kCapsuleName;
    module.def(
        "_live_buffers", [] { return liveBuffers.load(); }, "Pixel buffers handed out and not yet freed.");
    module.attr("SMALLEST_POOLED_BYTES") = qvt::python::kSmallestPooledBytes;
    module.def(
        "_pooled_bytes", [] { return qvt::python::pooledBytes(); }, "The bytes of the idle blocks the pool keeps.");
    module.def(
        "_pool_bound", [] { return qvt::python::pooledBytesBound(); }, "The most bytes of idle blocks the pool keeps.");
    module.def(
        "_set_pool_bound", [](std::size_t bytes) { qvt::python::setPooledBytesBound(bytes); }, py::arg("bytes"),
        "Sets the most bytes of idle blocks the pool keeps; 0: the machine's.");
    module.def(
        "_planes_handed", [] { return planesHanded.load(); }, "Planes the reader has handed to a sink.");
    module.def(
        "_tasks_running", [] { return tasksRunning.load(); }, "Reads running now, on any thread.");
    module.def(
        "_reading_threads",
        [] {
            ReadingThreads* threads = currentReadingThreads();
            std::lock_guard<std::mutex> lock(threads->mutex);
            return py::make_tuple(threads->alive, threads->idle.size());
        },
        "The reading threads of this process: (alive, idle).");
    module.def(
        "_lock_held",
        []() -> py::object {
            if (lockHeldWhenAsked < 0) return py::none();
            return py::bool_(lockHeldWhenAsked != 0);
        },
        "Whether the interpreter lock was held by the thread that read when the reader asked this thread's "
        "last read for pixel memory; None when it did not ask.");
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
        "fd >= 0: every read that gets its pixel buffer, and every plane a streamed read hands on, writes "
        "\"stalled\\n\" to fd and waits until it is asked "
        "to stop (unless heed_stop is false) or called with -1.");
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
    // int32_t (qvt/reader.h); the planes asked for, times ny, must fit it.
    module.attr("MAX_LINES") = static_cast<int64_t>(std::numeric_limits<int32_t>::max());
    mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    module.def("_read", &readImage, py::arg("path"), py::arg("memory"), py::arg("source"), py::arg("pixels"),
               py::arg("planes"), py::arg("expected"), py::arg("fields") = true,
               "Reads one image; returns its failure (0 on success) and a dict of the image or of the report.");
    module.def("_read_planes", &readPlanes, py::arg("path"), py::arg("memory"), py::arg("planes"), py::arg("expected"),
               "Streams planes of a file of a known header into one array, up to the last of them.");
    module.def("_empty_pixels", &emptyPixels, py::arg("planes"), py::arg("ny"), py::arg("nx"), py::arg("is_float"),
               "An array of (planes, ny, nx) pixels of unspecified content, in the module's pooled memory.");
    py::class_<PlaneStream>(module, "_PlaneStream", "Every plane of a file of a known header, one at a time.")
        .def(py::init<const py::object&, const py::object&, const py::object&>(), py::arg("path"), py::arg("memory"),
             py::arg("expected"))
        .def("next", &PlaneStream::next, "(0, plane, number), then (0, None, -1); (failure, dict, -1) on failure.")
        .def("close", &PlaneStream::close, "Stops the read and waits for it to end.");
    module.attr("RAW_PIXEL_OFFSET") = kRawPixelOffset;
    module.attr("PHYSICAL_MEMORY") = qvt::physicalMemoryBytes();
    addTestHooks(module);
}
