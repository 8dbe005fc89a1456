// The Python host: qvt._qvt, the extension under the qvt package.
//
// As thin as the MEX gateway: it calls readImageFile once per read and hands
// the record, the attribute list and the pixels to Python.  The pixels are
// decoded straight into memory that the numpy array then owns through a
// capsule (no copy), and the interpreter lock is released for the whole read
// and decode, so that threads read files in parallel.  Arguments are checked
// by the Python side (src/qvt/__init__.py).  The names come from the
// reader's vocabulary: an image's attributes are its field table's Python
// names, filled by the kind of each field, and a failure is returned as its
// number, which the package raises as the class it made from the reader's
// failure table.
//
// Nothing from the reader crosses into Python by exception: the read runs
// without the interpreter lock and without any Python call, and what it holds
// is released by ReadHold on every path.
//
// On the main thread, where Python runs its signal handlers, the read runs on
// a thread of its own while the calling thread waits in short slices and lets
// the handlers run between them, so that Ctrl-C raises KeyboardInterrupt
// during a long read rather than after it.  The reader has no way to be
// stopped midway: a read given up so goes on, on its thread, to its end, and
// that thread then frees everything it holds.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <qvt/reader.h>
#include <qvt/vocabulary.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// What only the tests read: the pixel buffers handed out and not yet freed,
// and whether the interpreter lock was held when the reader asked for pixel
// memory.  Compiled into the tests' build of the extension alone, which
// defines QVT_PYTHON_TEST_HOOKS: the module that is installed counts nothing
// and has no test function.
#ifdef QVT_PYTHON_TEST_HOOKS
std::atomic<long> liveBuffers{0};
// Per thread: -1 while the read of this thread has not asked, else 0 or 1.
// The read may ask on a thread of its own (see readWatchingSignals): what it
// saw is kept with it and noted for the calling thread when it ends.
thread_local int lockHeldWhenAsked = -1;

// A stall of every read that asks for pixel memory, after the buffer is
// made: the tests' long read, as long as they like.  While stallFd is not
// -1, the read writes "stalled\n" to it, then waits until it is -1 again.
std::mutex stallMutex;
std::condition_variable stallEnded;
int stallFd = -1;

void noteReadBegins() { lockHeldWhenAsked = -1; }
int lockHeldNow() { return PyGILState_Check() != 0 ? 1 : 0; }
void noteReadEnded(int lockHeld) { lockHeldWhenAsked = lockHeld; }
void noteBufferMade() { liveBuffers.fetch_add(1); }
void noteBufferFreed() { liveBuffers.fetch_sub(1); }

void stallIfAsked() {
    std::unique_lock<std::mutex> lock(stallMutex);
    if (stallFd < 0) return;
    static const char note[] = "stalled\n";
    const ssize_t written = ::write(stallFd, note, sizeof note - 1);
    (void)written;  // the test that waits for it fails on its own without it
    stallEnded.wait(lock, [] { return stallFd < 0; });
}

void addTestHooks(py::module_& module) {
    module.attr("CAPSULE_NAME") = kCapsuleName;
    module.def(
        "_live_buffers", [] { return liveBuffers.load(); }, "Pixel buffers handed out and not yet freed.");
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
        [](int fd) {
            {
                std::lock_guard<std::mutex> lock(stallMutex);
                stallFd = fd;
            }
            stallEnded.notify_all();
        },
        py::arg("fd"),
        "fd >= 0: every read that gets its pixel buffer writes \"stalled\\n\" to fd and waits; -1: they go on.");
}
#else
void noteReadBegins() {}
int lockHeldNow() { return -1; }
void noteReadEnded(int) {}
void noteBufferMade() {}
void noteBufferFreed() {}
void stallIfAsked() {}
void addTestHooks(py::module_&) {}
#endif

// What providePixels records: the buffer it handed out (the host's, so ours
// to free).
struct Provided {
    void* buffer = nullptr;
    std::size_t bytes = 0;
    int lockHeld = -1;  // for the tests' _lock_held
};

// The reader calls this at most once, after every check of the file, from
// the thread that reads and without the interpreter lock; it must not throw
// and makes no Python call (PyGILState_Check may be called at any time).
void* providePixels(void* context, std::size_t bytes) {
    Provided* provided = static_cast<Provided*>(context);
    provided->lockHeld = lockHeldNow();
    provided->buffer = std::calloc(bytes, 1);
    if (provided->buffer == nullptr) return nullptr;
    provided->bytes = bytes;
    noteBufferMade();
    stallIfAsked();
    return provided->buffer;
}

void freePixelCapsule(PyObject* capsule) {
    void* buffer = PyCapsule_GetPointer(capsule, kCapsuleName);
    if (buffer == nullptr) {
        PyErr_Clear();
        return;
    }
    std::free(buffer);
    noteBufferFreed();
}

// Everything one read holds, released on every path.
struct ReadHold {
    qvt::ImageRecord record{};
    qvt::AttributeList list{};
    Provided provided;
    ReadHold() = default;
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    ~ReadHold() {
        qvt::releaseImagePixels(&record);
        qvt::freeAttributeList(&list);
        if (provided.buffer != nullptr) {
            std::free(provided.buffer);
            noteBufferFreed();
        }
    }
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

// The array over the buffer the reader filled: (lines, nx) per plane, one
// plane as (ny, nx), several as (planes, ny, nx).  The capsule takes the
// buffer over before the array is made, so that a failure on the way frees
// it exactly once.
py::object pixelArray(ReadHold* hold, std::size_t planeCount, int32_t bufferLines) {
    const qvt::ImageRecord& record = hold->record;
    const py::ssize_t nx = record.nx;
    const py::ssize_t ny = record.ny;
    const py::ssize_t pixelBytes = record.isFloat ? 4 : 2;
    py::dtype dtype = record.isFloat ? py::dtype::of<float>() : py::dtype::of<uint16_t>();
    std::vector<py::ssize_t> shape;
    if (planeCount != 1) shape.push_back(static_cast<py::ssize_t>(planeCount));
    shape.push_back(ny);
    shape.push_back(nx);

    // The reader sized the buffer as nx * bufferLines pixels, which it has
    // checked to fit in memory; the array takes over only a buffer of at
    // least that size.
    std::size_t expected = 0;
    if (record.nx < 0 || bufferLines < 0 ||
        !qvt::checkedMultiply(static_cast<std::size_t>(record.nx), static_cast<std::size_t>(bufferLines), &expected) ||
        !qvt::checkedMultiply(expected, static_cast<std::size_t>(pixelBytes), &expected))
        throw std::length_error("qvt: the reader reported a pixel buffer no memory can hold");
    if (expected == 0) return py::array(dtype, shape);  // an empty image: no pixel to share
    if (hold->provided.buffer == nullptr || hold->provided.bytes < expected)
        throw std::runtime_error("qvt: the reader filled no pixel buffer of the image's size");

    PyObject* capsule = PyCapsule_New(hold->provided.buffer, kCapsuleName, freePixelCapsule);
    if (capsule == nullptr) throw py::error_already_set();
    hold->provided.buffer = nullptr;  // the capsule's now
    py::object base = py::reinterpret_steal<py::object>(capsule);
    void* buffer = PyCapsule_GetPointer(capsule, kCapsuleName);
    return py::array(dtype, shape, buffer, base);
}

py::list attributePairs(const qvt::AttributeList& list) {
    // From the head: the last block of the file first, the order of the
    // structure's "Attributes" text.
    py::list pairs;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
        pairs.append(py::make_tuple(fileText(node->name), fileText(node->value)));
    return pairs;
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

// One read: what it is given and what it gives, and all it holds.  run()
// makes no Python call and throws nothing, so that it may run on any thread.
struct ReadJob {
    std::string path;
    bool pixels = true;
    std::optional<std::vector<uint32_t>> planes;
    ReadHold hold;
    qvt::ReadReport report{};
    qvt::ReadResult result = qvt::readOk;
    int error = 0;

    void run() {
        qvt::ReadOptions options{};
        // The array takes the reader's buffer itself: nothing else per pixel.
        options.memoryLimit = qvt::physicalMemoryBytes();
        options.hostBytesPerPixel = 0;
        options.skipPixels = !pixels;
        if (planes) {
            options.planes = planes->data();
            options.planeCount = planes->size();
        }
        options.providePixels = providePixels;
        options.provideContext = &hold.provided;
        errno = 0;
        result = qvt::readImageFile(path.c_str(), options, &hold.record, &hold.list, &report);
        error = errno;  // what open or fstat said, for a file that cannot be opened
    }
};

// How long the main thread waits for a read before it lets Python's signal
// handlers run: short enough that Ctrl-C feels immediate, long enough to
// cost nothing.
constexpr std::chrono::milliseconds kSignalSlice{20};

// Between the calling thread and the thread that reads.  The job is the
// calling thread's once it sees `done`, unless it gave the read up first
// (`abandoned`): the reading thread then frees it.
struct Handoff {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<ReadJob> job;
};

// The threads that read for the main thread, kept from one read to the next:
// a thread made per read costs more than a small read.  One is enough while
// no read is given up; a read given up keeps its thread until it ends, and
// the next read takes another.  Never destroyed, since a thread may still be
// reading when the process exits; made anew in a child of fork, which has
// none of its parent's threads.
struct ReadingThread {
    std::mutex mutex;
    std::condition_variable woken;
    std::shared_ptr<Handoff> handoff;  // the next read
};

struct ReadingThreads {
    pid_t process = ::getpid();
    std::mutex mutex;
    std::vector<ReadingThread*> idle;
};

ReadingThreads* readingThreads = nullptr;  // used by the main thread alone, but for `idle`

void readFor(ReadingThreads* threads, ReadingThread* self) {
    for (;;) {
        std::shared_ptr<Handoff> handoff;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->woken.wait(lock, [self] { return self->handoff != nullptr; });
            handoff = std::move(self->handoff);
        }
        handoff->job->run();
        // Idle again before the read is seen to end, so that the next read
        // finds this thread rather than make one.
        {
            std::lock_guard<std::mutex> lock(threads->mutex);
            threads->idle.push_back(self);
        }
        std::unique_ptr<ReadJob> orphan;  // freed last, outside the lock
        std::lock_guard<std::mutex> lock(handoff->mutex);
        handoff->done = true;
        if (handoff->abandoned) orphan = std::move(handoff->job);
        handoff->finished.notify_all();
    }
}

// Starts the read of `handoff` on a reading thread; false when no thread can
// be had.
bool startRead(const std::shared_ptr<Handoff>& handoff) {
    if (readingThreads == nullptr || readingThreads->process != ::getpid()) readingThreads = new ReadingThreads;
    ReadingThreads* threads = readingThreads;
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
    }
    {
        std::lock_guard<std::mutex> lock(reader->mutex);
        reader->handoff = handoff;
    }
    reader->woken.notify_one();
    return true;
}

std::unique_ptr<ReadJob> readWatchingSignals(std::unique_ptr<ReadJob> job) {
    auto handoff = std::make_shared<Handoff>();
    handoff->job = std::move(job);
    if (!startRead(handoff)) {
        // No thread to be had: read here, as off the main thread.
        job = std::move(handoff->job);
        py::gil_scoped_release unlocked;
        job->run();
        return job;
    }
    for (;;) {
        bool done = false;
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lock(handoff->mutex);
            done = handoff->finished.wait_for(lock, kSignalSlice, [&] { return handoff->done; });
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            // A handler raised (KeyboardInterrupt, say).  A read that ended
            // meanwhile is freed here, with the lock of the handoff let go.
            std::unique_ptr<ReadJob> ended;
            {
                std::lock_guard<std::mutex> lock(handoff->mutex);
                if (handoff->done)
                    ended = std::move(handoff->job);
                else
                    handoff->abandoned = true;
            }
            throw py::error_already_set();
        }
    }
    // The reading thread set `done` under the lock and touches the job no more.
    return std::move(handoff->job);
}

// The main thread of the main interpreter, the only one on which Python runs
// signal handlers: set when the module is loaded.
unsigned long mainThread = 0;

// A file of fewer bytes is read on the calling thread: even as one zlib
// stream at deflate's best ratio (about 1000 to 1) its pixels are at most
// some 64 MiB, which take a fraction of a second, and handing a small read
// to another thread and back costs more than the read itself.
constexpr off_t kLongReadBytes = 64 * 1024;

bool mayReadLong(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= kLongReadBytes;
}

// _read(path, source, pixels, planes) -> (failure, dict).  `path` is the file
// system's bytes, without a NUL, and `source` what the image names as its
// file; `planes` None or 0-based plane numbers, checked by the caller.  On
// success the failure is 0 and the dict holds every field of the table that
// has a Python name; on failure, what the report says of it.
py::tuple readFile(const py::bytes& pathBytes, const py::object& source, bool pixels,
                   const std::optional<std::vector<uint32_t>>& planes) {
    auto job = std::make_unique<ReadJob>();
    job->path = pathBytes;  // copied while the lock is held
    job->pixels = pixels;
    job->planes = planes;
    noteReadBegins();
    const bool onMainThread = PyThread_get_thread_ident() == mainThread;
    bool watched = false;
    {
        py::gil_scoped_release unlocked;
        watched = onMainThread && mayReadLong(job->path);
        if (!watched) job->run();
    }
    if (watched) job = readWatchingSignals(std::move(job));
    noteReadEnded(job->hold.provided.lockHeld);
    const qvt::ReadReport& report = job->report;
    py::dict out;
    if (job->result != qvt::readOk) {
        out["errno"] = job->error;
        out["bytes_needed"] = report.bytesNeeded;
        out["bytes_available"] = report.bytesAvailable;
        out["plane_count"] = report.planeCount;
        return py::make_tuple(static_cast<int>(report.failure), out);
    }

    py::object data = py::none();
    if (pixels) {
        const std::size_t planeCount = planes ? planes->size() : static_cast<std::size_t>(report.planeCount);
        data = pixelArray(&job->hold, planeCount, report.bufferLines);
    }
    std::size_t count = 0;
    const qvt::ImageField* fields = qvt::imageFields(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i].pythonName != nullptr)
            out[fields[i].pythonName] = fieldValue(fields[i], job->hold, report, source, data);
    return py::make_tuple(0, out);
}

}  // namespace

PYBIND11_MODULE(_qvt, module) {
    module.doc() = "The reader's host for Python; use the qvt package, not this module.";
    module.attr("__version__") = QVT_MODULE_VERSION;
    module.attr("FAILURES") = failureRows();
    module.attr("FAILURE_BAD_PLANES") = static_cast<int>(qvt::failureBadPlanes);
    module.attr("FAILURE_STOPPED") = static_cast<int>(qvt::failureStopped);
    module.attr("IMAGE_FIELDS") = pythonFieldNames();
    module.attr("MAX_PLANE") = static_cast<uint64_t>(UINT32_MAX);
    mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    module.def("_read", &readFile, py::arg("path"), py::arg("source"), py::arg("pixels"), py::arg("planes"),
               "Reads one file; returns its failure (0 on success) and a dict of the image or of the report.");
    addTestHooks(module);
}
