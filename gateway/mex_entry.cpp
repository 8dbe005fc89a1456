// The module's entry: readqvk(fileName) returns the image and its attributes
// as a 1-by-1 structure of 24 fields, or prints one error line and returns
// nothing.  No argument shows the help of readqvt.
//
// The call owns the file-name copy, the pixel buffer, the attribute list and
// the attribute text, and releases all of them on every path.  Anything the
// host throws (Octave raises its errors as C++ exceptions, also from the
// array creators) is caught here: the buffers are released, the half-built
// structure is destroyed and an error line is printed instead of a result.
#include "mex_entry.h"
#include "pixels_to_doubles.h"

#include <qvt/checked_size.h>
#include <qvt/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <stdexcept>

#include "mex.h"

using qvt::AttributeList;
using qvt::AttributeNode;
using qvt::AxisScale;
using qvt::ImageRecord;
using qvt::ReadResult;

namespace {

constexpr int kFieldCount = 24;

// The result's fields, in the order they are created.
const char* kFieldNames[kFieldCount] = {
    "Korvo",  "Source", "Data",   "IsFloat", "IType",  "Grid",     "Nx",       "Ny",   "Nz",   "Nf",
    "ScaleX", "ScaleY", "ScaleI", "UnitX",   "UnitY",  "UnitI",    "LabelX",   "LabelY",
    "LabelI", "Comment1", "Comment2", "Date", "Time", "Attributes"};

const char kErrorPrefix[] = "ReadQVT (lib) error";

// Everything one call holds that has to be released before it returns.
struct CallState {
    char* name;
    ImageRecord record;
    AttributeList list;
    char* attributesText;
    mxArray* result;
};

void releaseBuffers(CallState* call) {
    qvt::hostFree(call->attributesText);
    call->attributesText = nullptr;
    qvt::hostFree(call->name);
    call->name = nullptr;
    qvt::releaseImagePixels(&call->record);
    qvt::freeAttributeList(&call->list);
}

// A host that hands out a null array instead of raising its own error is
// treated like one that raises it.
mxArray* created(mxArray* array) {
    if (array == nullptr) throw std::bad_alloc();
    return array;
}

mxArray* doubleColumn(std::initializer_list<double> values) {
    mxArray* matrix = created(mxCreateDoubleMatrix(static_cast<mwSize>(values.size()), 1, mxREAL));
    std::copy(values.begin(), values.end(), mxGetPr(matrix));
    return matrix;
}

void setNumber(mxArray* result, const char* field, double value) {
    mxSetField(result, 0, field, doubleColumn({value}));
}

// [factor; offset]
void setScale(mxArray* result, const char* field, const AxisScale& scale) {
    mxSetField(result, 0, field, doubleColumn({scale.factor, scale.offset}));
}

void setString(mxArray* result, const char* field, const char* text) {
    mxSetField(result, 0, field, created(mxCreateString(text)));
}

#if defined(HAVE_OCTAVE)
// Calls the host's function `name` for one result, on the text argument
// `text` followed by `numberCount` numbers; null when an argument cannot be
// made, or the host raises an error or gives nothing.  An interrupt is not an
// error here and goes on to the caller.
mxArray* callHost(const char* name, const char* text, const double* numbers, int numberCount) {
    mxArray* inputs[3] = {nullptr, nullptr, nullptr};
    const int count = 1 + std::min(numberCount, 2);
    mxArray* result = nullptr;
    try {
        inputs[0] = mxCreateString(text);
        bool complete = inputs[0] != nullptr;
        for (int i = 1; i < count && complete; ++i) {
            inputs[i] = mxCreateDoubleScalar(numbers[i - 1]);
            complete = inputs[i] != nullptr;
        }
        if (!complete || mexCallMATLAB(1, &result, count, inputs, name) != 0) result = nullptr;
    } catch (const std::bad_alloc&) {
        result = nullptr;
    } catch (const std::runtime_error&) {  // Octave's own errors
        result = nullptr;
    }
    for (mxArray* input : inputs)
        if (input != nullptr) mxDestroyArray(input);
    return result;
}

// True when `builtin` is Octave's own function (exist gives 5 for a built-in
// function), not a user's builtin.m earlier on the path, whose result could
// be anything: a sparse matrix, or a matrix the user keeps, whose data would
// then be overwritten.
bool builtinIsTheHostsOwn() {
    mxArray* kind = callHost("exist", "builtin", nullptr, 0);
    const bool own = kind != nullptr && mxIsDouble(kind) && !mxIsComplex(kind) && !mxIsSparse(kind) &&
                     mxGetNumberOfElements(kind) == 1 && mxGetPr(kind) != nullptr && mxGetPr(kind)[0] == 5.0;
    if (kind != nullptr) mxDestroyArray(kind);
    return own;
}

// Octave copies every array a module made into an array of its own when the
// call returns, so a Data matrix from mxCreateDoubleMatrix is zero-filled,
// written, then allocated, filled and copied once more (and held twice at
// the peak).  An array Octave made itself is handed back as it is, so the
// matrix is taken from Octave's zeros, called through its own builtin so that
// no user function of either name can stand in.  Null unless the result is a
// full, real, two-dimensional double matrix of the size asked for; the
// caller then makes it with mxCreateDoubleMatrix as usual.
mxArray* matrixFromHost(mwSize rows, mwSize columns) {
    if (!builtinIsTheHostsOwn()) return nullptr;
    const double size[2] = {static_cast<double>(rows), static_cast<double>(columns)};
    mxArray* matrix = callHost("builtin", "zeros", size, 2);
    if (matrix != nullptr &&
        (!mxIsDouble(matrix) || mxIsComplex(matrix) || mxIsSparse(matrix) || mxGetNumberOfDimensions(matrix) != 2 ||
         mxGetM(matrix) != static_cast<std::size_t>(rows) || mxGetN(matrix) != static_cast<std::size_t>(columns) ||
         mxGetPr(matrix) == nullptr)) {
        mxDestroyArray(matrix);
        matrix = nullptr;
    }
    return matrix;
}
#endif

// nx rows, one column per line of the file; both ways of making it give a
// zero-filled matrix.
mxArray* pixelMatrix(const ImageRecord& record) {
    const std::size_t rows = static_cast<std::size_t>(record.nx);
    const std::size_t columns = static_cast<std::size_t>(record.lineCount);
    // The reader has checked that rows * columns doubles fit in memory.
    const std::size_t count = rows * columns;
    mxArray* matrix = nullptr;
#if defined(HAVE_OCTAVE)
    if (count > 0) matrix = matrixFromHost(static_cast<mwSize>(rows), static_cast<mwSize>(columns));
#endif
    if (matrix == nullptr)
        matrix = created(mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), mxREAL));
    if (count == 0) return matrix;
    pixelsToDoubles(record, count, mxGetPr(matrix));
    return matrix;
}

// Sets "Attributes" when the text buffer can be had; otherwise the field stays
// empty and the structure is returned all the same.  The list goes as soon as
// its text is made, so that the call holds at most the list and one text, or
// one text and the host's string, at any moment.
void setAttributes(mxArray* result, CallState* call) {
    const std::size_t size = attributesTextSize(&call->list);
    if (size == SIZE_MAX) return;
    call->attributesText = static_cast<char*>(qvt::hostCalloc(size + 1, 1));
    if (call->attributesText == nullptr) return;
    formatAttributesText(&call->list, call->attributesText, size + 1);
    qvt::freeAttributeList(&call->list);
    setString(result, "Attributes", call->attributesText);
    qvt::hostFree(call->attributesText);
    call->attributesText = nullptr;
}

mxArray* buildResult(CallState* call) {
    mwSize dims[2] = {1, 1};
    call->result = created(mxCreateStructArray(2, dims, kFieldCount, kFieldNames));
    mxArray* result = call->result;
    const ImageRecord& record = call->record;
    setString(result, "Source", call->name);
    mxSetField(result, 0, "Data", pixelMatrix(record));
    qvt::releaseImagePixels(&call->record);  // all of it is in "Data" now
    setNumber(result, "IsFloat", record.isFloat);
    setNumber(result, "IType", record.imageType);
    setNumber(result, "Grid", record.grid);
    setNumber(result, "Nx", record.nx);
    setNumber(result, "Ny", record.ny);
    setNumber(result, "Nz", record.nz);
    setNumber(result, "Nf", record.nf);
    setScale(result, "ScaleX", record.scaleX);
    setScale(result, "ScaleY", record.scaleY);
    setScale(result, "ScaleI", record.scaleI);
    setString(result, "UnitX", record.scaleX.unit);
    setString(result, "UnitY", record.scaleY.unit);
    setString(result, "UnitI", record.scaleI.unit);
    setString(result, "LabelX", record.scaleX.label);
    setString(result, "LabelY", record.scaleY.label);
    setString(result, "LabelI", record.scaleI.label);
    setString(result, "Date", record.date);
    setString(result, "Time", record.time);
    setAttributes(result, call);
    return result;
}

const char kUsageLine[] = "Argument has to be a file name!\n";

// A file name is a character row: a matrix of several rows, or of more than
// two dimensions, would be read column by column into a name made of
// interleaved characters.
bool isCharacterRow(const mxArray* argument) {
    return mxIsChar(argument) && mxGetNumberOfDimensions(argument) == 2 && mxGetM(argument) <= 1;
}

// The outcome of copying the file name out of the argument.
enum class NameCopy { copied, noMemory, notAName };

// A NUL among the characters would end the name early and open the file
// named by the part before it.
bool holdsNul(const mxArray* argument, std::size_t length) {
    const mxChar* characters = mxGetChars(argument);
    if (characters == nullptr) return length > 0;
    for (std::size_t i = 0; i < length; ++i)
        if (characters[i] == 0) return true;
    return false;
}

NameCopy copyFileName(const mxArray* argument, CallState* call) {
    const std::size_t length = mxGetN(argument);
    if (holdsNul(argument, length)) return NameCopy::notAName;
    // The host writes the name in its own 8-bit encoding, where a character
    // may take several bytes.
    std::size_t room = 0;
    if (!qvt::checkedMultiply(length, qvt::kMaxNameBytesPerCharacter, &room) ||
        !qvt::checkedAdd(room, std::size_t{1}, &room))
        return NameCopy::noMemory;
    call->name = static_cast<char*>(qvt::hostCalloc(room, 1));
    if (call->name == nullptr) return NameCopy::noMemory;
    if (mxGetString(argument, call->name, static_cast<mwSize>(room)) != 0) return NameCopy::notAName;
    return NameCopy::copied;
}

// Reads the file named by `argument` into a new structure, or prints the
// usage or error line and gives null.
mxArray* readQvtFile(const mxArray* argument, CallState* call) {
    switch (copyFileName(argument, call)) {
        case NameCopy::noMemory:
            // Without the name nothing is read.
            reportReadError(qvt::readNoMemory);
            return nullptr;
        case NameCopy::notAName:
            mexPrintf("%s", kUsageLine);
            return nullptr;
        case NameCopy::copied:
            break;
    }

    qvt::ReadOptions options{};
    options.memoryLimit = hostMemoryLimit();
    options.hostBytesPerPixel = sizeof(double);  // the "Data" matrix
    const ReadResult read = qvt::readImageFile(call->name, options, &call->record, &call->list, nullptr);
    if (read != qvt::readOk) {
        reportReadError(read);
        return nullptr;
    }
    return buildResult(call);
}

void reportUnexpected(const char* what) {
    char line[kErrorLineBytes];
    std::snprintf(line, sizeof line, "%s: %s", kErrorPrefix,
                  what != nullptr && *what != '\0' ? what : "unexpected failure!");
    mexPrintf("%s", line);
}

// After a failure from the host: nothing is returned and nothing is kept.
void abandonCall(CallState* call, const char* what) {
    releaseBuffers(call);
    if (call->result != nullptr) mxDestroyArray(call->result);
    call->result = nullptr;
    reportUnexpected(what);
}

}  // namespace

namespace {

// The message of a code; codes without one (readNoMemory among them) give "".
const char* readErrorMessage(int code) {
    switch (code) {
        case qvt::readCannotOpen:
            return "Can't open file!";
        case qvt::readInvalidHeader:
            return "Invalid header!";
        case qvt::readNotSupported:
            return "File format not supported!";
        case qvt::readInvalidData:
            return "Invalid data!";
        default:
            return "";
    }
}

}  // namespace

void formatReadError(int code, char* buffer) {
    buffer[0] = '\0';
    if (code == qvt::readOk) return;
    std::snprintf(buffer, kErrorLineBytes, "%s #%d: %s", kErrorPrefix, code, readErrorMessage(code));
}

void reportReadError(int code) {
    if (code == qvt::readOk) return;
    char line[kErrorLineBytes];
    formatReadError(code, line);
    mexPrintf("%s", line);
}

std::size_t attributesTextSize(const AttributeList* list) {
    std::size_t size = 0;
    for (const AttributeNode* node = list->head; node != nullptr; node = node->next) {
        const std::size_t nameLength = std::strlen(node->name);
        const std::size_t valueLength = std::strlen(node->value);
        if (!qvt::checkedAdd(size, nameLength, &size) || !qvt::checkedAdd(size, valueLength, &size) ||
            !qvt::checkedAdd(size, std::size_t{3}, &size))
            return SIZE_MAX;
    }
    return size;
}

std::size_t formatAttributesText(AttributeList* list, char* buffer, std::size_t capacity) {
    if (capacity == 0) return 0;
    std::size_t used = 0;
    buffer[0] = '\0';
    for (AttributeNode* node = list->head; node != nullptr; node = node->next) {
        replaceChar(node->value, '\n', ';');
        replaceChar(node->value, '\r', ';');
        const std::size_t nameLength = std::strlen(node->name);
        const std::size_t valueLength = std::strlen(node->value);
        // name, '=', value, '\n' and the terminator after them
        const std::size_t room = capacity - used;
        if (nameLength >= room || valueLength >= room - nameLength || room - nameLength - valueLength < 3) break;
        char* line = buffer + used;
        std::memcpy(line, node->name, nameLength);
        line[nameLength] = '=';
        std::memcpy(line + nameLength + 1, node->value, valueLength);
        line[nameLength + 1 + valueLength] = '\n';
        used += nameLength + valueLength + 2;
        buffer[used] = '\0';
    }
    return used;
}

void replaceChar(char* text, char from, char to) {
    for (char* c = text; *c != '\0'; ++c)
        if (*c == from) *c = to;
}

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;  // the result goes to plhs[0] even when no output is asked for
    CallState call{};
    try {
        if (nrhs < 1) {
            mexEvalString("help readqvt");
            return;
        }
        if (!isCharacterRow(prhs[0])) {
            mexPrintf("%s", kUsageLine);
            return;
        }
        mxArray* result = readQvtFile(prhs[0], &call);
        releaseBuffers(&call);
        if (result != nullptr) plhs[0] = result;
    } catch (const std::bad_alloc&) {
        abandonCall(&call, "out of memory!");
    } catch (const std::exception& failure) {
        abandonCall(&call, failure.what());
    } catch (...) {
        abandonCall(&call, nullptr);
    }
}
