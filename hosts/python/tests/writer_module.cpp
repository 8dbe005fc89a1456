// The project's writer (tests/support) for the Python tests: every file they
// read is made by these functions, field by field, as the C++ tests make
// theirs.  A test-only module: it is built into the test folder of the build
// tree and never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvt_encoders.h"
#include "qvt_writer.h"

namespace py = pybind11;

namespace {

// Each function exposed to Python returns one piece of a file as a bytes object, and the tests
// join the pieces in whatever order they need. Arguments are first copied out of their Python
// objects by valuesOf or fromBytes, then the project's encoders write into a Bytes buffer, and
// toBytes copies that buffer into the result. No state is kept between calls, so the functions can
// be called in any order.
py::bytes toBytes(const Bytes& bytes) { return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// The string is built with the object's own length, so zero bytes inside binary payloads survive.
Bytes fromBytes(const py::bytes& bytes) {
    const std::string text = bytes;
    return Bytes(text.begin(), text.end());
}

// c_style makes pybind11 supply a contiguous row-major array, copying a strided or transposed one
// first; without it the plain range from data() would read the wrong elements. forcecast converts
// other element types without an error, so an int64 70000 passed as a uint16 pixel becomes 4464.
// The shape is dropped.
template <typename T>
std::vector<T> valuesOf(const py::array_t<T, py::array::c_style | py::array::forcecast>& values) {
    return std::vector<T>(values.data(), values.data() + values.size());
}

py::bytes header(int16_t packMode, int16_t imageType, int32_t nx, int32_t ny, int32_t nz, int32_t nf, int16_t grid,
                 int16_t reserved) {
    HeaderFields fields = imageHeader(packMode, imageType, nx, ny);
    // These four assignments replace whatever imageHeader put there, so the defaults in the
    // binding below decide them.
    fields.nz = nz;
    fields.nf = nf;
    fields.grid = grid;
    fields.reserved = reserved;
    return toBytes(makeHeader(fields));
}

}  // namespace

// The name must match the extension file's name, because Python looks up the init function by it.
PYBIND11_MODULE(_qvt_test_writer, module) {
    module.doc() = "The project's QVT writer, for the Python tests.";
    module.attr("TAG_SCALE_X") = kTagScaleX;
    module.attr("TAG_SCALE_Y") = kTagScaleY;
    module.attr("TAG_SCALE_Z") = kTagScaleZ;
    module.attr("TAG_SCALE_I") = kTagScaleI;
    module.attr("TAG_COMMENT") = kTagComment;
    module.attr("TAG_NAME_VALUE") = kTagNameValue;
    module.attr("TAG_SCALE_F") = kTagScaleF;
    module.attr("TAG_FLOAT_ARRAY") = kTagFloatArray;
    module.attr("TAG_INT_ARRAY") = kTagIntArray;
    module.attr("TAG_WORD_ARRAY") = kTagWordArray;
    module.attr("TAG_TIME") = kTagTime;
    module.attr("TAG_DATE") = kTagDate;

    module.def("header", &header, py::arg("pack_mode"), py::arg("image_type"), py::arg("nx"), py::arg("ny"),
               py::arg("nz") = 1, py::arg("nf") = 1, py::arg("grid") = 0, py::arg("reserved") = 0,
               "The 256-byte header.");
    module.def(
        "raw_words",
        [](const py::array_t<uint16_t, py::array::c_style | py::array::forcecast>& pixels) {
            Bytes out;
            appendWordPixels(out, valuesOf(pixels));
            return toBytes(out);
        },
        "Raw 16-bit pixel data, in buffer order.");
    module.def(
        "raw_floats",
        [](const py::array_t<float, py::array::c_style | py::array::forcecast>& pixels) {
            Bytes out;
            appendFloatPixels(out, valuesOf(pixels));
            return toBytes(out);
        },
        "Raw float pixel data, in buffer order.");
    // As uint8_t, a and b must lie in 0 to 255, or pybind11 raises TypeError. With a = 3 and b =
    // 4, 12 bytes are skipped; the defaults give none.
    module.def(
        "packed_words",
        [](const py::array_t<uint16_t, py::array::c_style | py::array::forcecast>& pixels, uint8_t a, uint8_t b) {
            Bytes out;
            appendPackedPixels(out, valuesOf(pixels), a, b);
            return toBytes(out);
        },
        py::arg("pixels"), py::arg("a") = 0, py::arg("b") = 0,
        "Packed pixel data: the size bytes a and b, a * b bytes the reader skips, the code.");
    module.def(
        "pixel_bytes",
        [](const py::array& pixels) {
            using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
            using Words = py::array_t<uint16_t, py::array::c_style | py::array::forcecast>;
            // The plain array_t tests the element type and not the layout, so a transposed float32
            // view still counts as floats and is made contiguous by the conversion to Floats. A
            // float64 array does not match and goes to the 16-bit branch, where 1.5 becomes 1.
            if (py::isinstance<py::array_t<float>>(pixels)) return toBytes(pixelBytesOf(valuesOf(Floats(pixels))));
            return toBytes(pixelBytesOf(valuesOf(Words(pixels))));
        },
        "The pixels little-endian: float32 arrays as floats, others as 16-bit words.");
    module.def(
        "compressed",
        [](const py::bytes& pixelBytes, int level) {
            Bytes out;
            appendCompressedPixels(out, fromBytes(pixelBytes), level);
            return toBytes(out);
        },
        py::arg("pixel_bytes"), py::arg("level") = 6, "Compressed pixel data: the int32 length, then the zlib stream.");
    module.def(
        "zlib_stream",
        [](const py::bytes& pixelBytes, int level) { return toBytes(compressStream(fromBytes(pixelBytes), level)); },
        py::arg("pixel_bytes"), py::arg("level") = 6, "A zlib stream, without the length.");
    module.def(
        "block",
        [](uint32_t tag, const py::bytes& payload, std::optional<int32_t> declared) {
            Bytes out;
            const Bytes content = fromBytes(payload);
            // Tests presence, not value: a declared length of 0 is still passed on. Declaring 100
            // for a 4-byte payload imitates a file cut inside the block.
            if (declared)
                appendBlock(out, tag, *declared, content);
            else
                appendBlock(out, tag, content);
            return toBytes(out);
        },
        py::arg("tag"), py::arg("payload"), py::arg("declared_length") = py::none(),
        "An attribute block; the declared length defaults to the payload's.");
    module.def(
        "text_block",
        [](uint32_t tag, const py::bytes& text) {
            Bytes out;
            // The bytes are passed on without re-encoding, so a test chooses Latin-1 or UTF-8
            // itself.
            appendTextBlock(out, tag, std::string(text));
            return toBytes(out);
        },
        "An attribute block of text.");
    // The result carries no tag of its own; pass it to block as the payload.
    module.def("float_array_payload", [](const std::string& name, const std::vector<float>& values) {
        return toBytes(floatArrayPayload(name, values));
    });
    module.def("int_array_payload", [](const std::string& name, const std::vector<int32_t>& values) {
        return toBytes(intArrayPayload(name, values));
    });
    module.def(
        "little32",
        [](int64_t value) {
            Bytes out;
            // Taking int64_t admits both signed and unsigned values, and the cast keeps the low 32
            // bits: -1 and 4294967295 both give FF FF FF FF.
            putLittle32(out, static_cast<uint32_t>(value));
            return toBytes(out);
        },
        "A little-endian 32-bit number.");
    // Python's double is narrowed to float32 on the way in, so 0.05 is stored as about
    // 0.0500000007.
    module.def(
        "little_float",
        [](float value) {
            Bytes out;
            putFloat(out, value);
            return toBytes(out);
        },
        "A little-endian float.");
}
