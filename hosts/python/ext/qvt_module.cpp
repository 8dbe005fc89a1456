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
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <qvt/reader.h>
#include <qvt/vocabulary.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
// Per thread, since the reader asks for memory on the thread that reads:
// -1 while the read of this thread has not asked, else 0 or 1.
thread_local int lockHeldWhenAsked = -1;

void noteReadBegins() { lockHeldWhenAsked = -1; }
void notePixelsAsked() { lockHeldWhenAsked = PyGILState_Check() != 0 ? 1 : 0; }
void noteBufferMade() { liveBuffers.fetch_add(1); }
void noteBufferFreed() { liveBuffers.fetch_sub(1); }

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
        "Whether the interpreter lock was held when the reader asked this thread's last read for pixel "
        "memory; None when it did not ask.");
}
#else
void noteReadBegins() {}
void notePixelsAsked() {}
void noteBufferMade() {}
void noteBufferFreed() {}
void addTestHooks(py::module_&) {}
#endif

// What providePixels records: the buffer it handed out (the host's, so ours
// to free).
struct Provided {
    void* buffer = nullptr;
    std::size_t bytes = 0;
};

// The reader calls this at most once, after every check of the file, from
// the thread that reads and without the interpreter lock; it must not throw
// and makes no Python call (PyGILState_Check may be called at any time).
void* providePixels(void* context, std::size_t bytes) {
    Provided* provided = static_cast<Provided*>(context);
    notePixelsAsked();
    provided->buffer = std::calloc(bytes, 1);
    if (provided->buffer == nullptr) return nullptr;
    provided->bytes = bytes;
    noteBufferMade();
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

// _read(path, source, pixels, planes) -> (failure, dict).  `path` is the file
// system's bytes, without a NUL, and `source` what the image names as its
// file; `planes` None or 0-based plane numbers, checked by the caller.  On
// success the failure is 0 and the dict holds every field of the table that
// has a Python name; on failure, what the report says of it.
py::tuple readFile(const py::bytes& pathBytes, const py::object& source, bool pixels,
                   const std::optional<std::vector<uint32_t>>& planes) {
    const std::string path = pathBytes;  // copied while the lock is held
    ReadHold hold;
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
    qvt::ReadReport report{};
    qvt::ReadResult result = qvt::readOk;
    int error = 0;
    noteReadBegins();
    {
        py::gil_scoped_release unlocked;
        errno = 0;
        result = qvt::readImageFile(path.c_str(), options, &hold.record, &hold.list, &report);
        error = errno;  // what open or fstat said, for a file that cannot be opened
    }
    py::dict out;
    if (result != qvt::readOk) {
        out["errno"] = error;
        out["bytes_needed"] = report.bytesNeeded;
        out["bytes_available"] = report.bytesAvailable;
        out["plane_count"] = report.planeCount;
        return py::make_tuple(static_cast<int>(report.failure), out);
    }

    py::object data = py::none();
    if (pixels) {
        const std::size_t planeCount = planes ? planes->size() : static_cast<std::size_t>(report.planeCount);
        data = pixelArray(&hold, planeCount, report.bufferLines);
    }
    std::size_t count = 0;
    const qvt::ImageField* fields = qvt::imageFields(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i].pythonName != nullptr)
            out[fields[i].pythonName] = fieldValue(fields[i], hold, report, source, data);
    return py::make_tuple(0, out);
}

}  // namespace

PYBIND11_MODULE(_qvt, module) {
    module.doc() = "The reader's host for Python; use the qvt package, not this module.";
    module.attr("__version__") = QVT_MODULE_VERSION;
    module.attr("FAILURES") = failureRows();
    module.attr("FAILURE_BAD_PLANES") = static_cast<int>(qvt::failureBadPlanes);
    module.attr("IMAGE_FIELDS") = pythonFieldNames();
    module.attr("MAX_PLANE") = static_cast<uint64_t>(UINT32_MAX);
    module.def("_read", &readFile, py::arg("path"), py::arg("source"), py::arg("pixels"), py::arg("planes"),
               "Reads one file; returns its failure (0 on success) and a dict of the image or of the report.");
    addTestHooks(module);
}
