// The parts every MEX entry shares.  Anything the host throws (Octave raises
// its errors as C++ exceptions, also from the array creators) goes on to the
// entry, which releases the call's buffers and arrays.
#include "structure.h"

#include <qvt/checked_size.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>

#include "mex_entry.h"

using qvt::AttributeList;
using qvt::AxisScale;
using qvt::ImageRecord;

namespace {

constexpr int kFieldCount = 24;

// The result's fields, in the order they are created.
const char* kFieldNames[kFieldCount] = {
    "Korvo",  "Source", "Data",   "IsFloat", "IType",  "Grid",     "Nx",       "Ny",   "Nz",   "Nf",
    "ScaleX", "ScaleY", "ScaleI", "UnitX",   "UnitY",  "UnitI",    "LabelX",   "LabelY",
    "LabelI", "Comment1", "Comment2", "Date", "Time", "Attributes"};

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
// `text`, then `numberCount` numbers, then the text `last` when it is not
// null; null when an argument cannot be made, or the host raises an error or
// gives nothing.  An interrupt is not an error here and goes on to the
// caller.
mxArray* callHost(const char* name, const char* text, const double* numbers, int numberCount, const char* last) {
    mxArray* inputs[4] = {nullptr, nullptr, nullptr, nullptr};
    const int numbersUsed = std::min(numberCount, 2);
    const int count = 1 + numbersUsed + (last != nullptr ? 1 : 0);
    mxArray* result = nullptr;
    try {
        inputs[0] = mxCreateString(text);
        bool complete = inputs[0] != nullptr;
        for (int i = 0; i < numbersUsed && complete; ++i) {
            inputs[1 + i] = mxCreateDoubleScalar(numbers[i]);
            complete = inputs[1 + i] != nullptr;
        }
        if (last != nullptr && complete) {
            inputs[count - 1] = mxCreateString(last);
            complete = inputs[count - 1] != nullptr;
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
    mxArray* kind = callHost("exist", "builtin", nullptr, 0, nullptr);
    const bool own = kind != nullptr && mxIsDouble(kind) && !mxIsComplex(kind) && !mxIsSparse(kind) &&
                     mxGetNumberOfElements(kind) == 1 && mxGetPr(kind) != nullptr && mxGetPr(kind)[0] == 5.0;
    if (kind != nullptr) mxDestroyArray(kind);
    return own;
}

const char* className(mxClassID classId) {
    switch (classId) {
        case mxUINT16_CLASS:
            return "uint16";
        case mxSINGLE_CLASS:
            return "single";
        default:
            return "double";
    }
}

// Octave copies every array a module made into an array of its own when the
// call returns, so a Data matrix from mxCreateDoubleMatrix is zero-filled,
// written, then allocated, filled and copied once more (and held twice at
// the peak).  An array Octave made itself is handed back as it is, so the
// matrix is taken from Octave's zeros, called through its own builtin so that
// no user function of either name can stand in.  Null unless the result is a
// full, real, two-dimensional matrix of the class and size asked for; the
// caller then makes it with the MX API as usual.
mxArray* matrixFromHost(std::size_t rows, std::size_t columns, mxClassID classId) {
    if (!builtinIsTheHostsOwn()) return nullptr;
    const double size[2] = {static_cast<double>(rows), static_cast<double>(columns)};
    mxArray* matrix = callHost("builtin", "zeros", size, 2, classId == mxDOUBLE_CLASS ? nullptr : className(classId));
    if (matrix != nullptr &&
        (mxGetClassID(matrix) != classId || mxIsComplex(matrix) || mxIsSparse(matrix) ||
         mxGetNumberOfDimensions(matrix) != 2 || mxGetM(matrix) != rows || mxGetN(matrix) != columns ||
         mxGetData(matrix) == nullptr)) {
        mxDestroyArray(matrix);
        matrix = nullptr;
    }
    return matrix;
}
#endif

// A NUL among the characters would end the name early and open the file
// named by the part before it.
bool holdsNul(const mxArray* argument, std::size_t length) {
    const mxChar* characters = mxGetChars(argument);
    if (characters == nullptr) return length > 0;
    for (std::size_t i = 0; i < length; ++i)
        if (characters[i] == 0) return true;
    return false;
}

// Sets "Attributes" when the text buffer can be had; otherwise the field stays
// empty and the structure is returned all the same.  The list goes as soon as
// its text is made, so that the call holds at most the list and one text, or
// one text and the host's string, at any moment.
bool setAttributes(mxArray* result, CallState* call) {
    const std::size_t size = attributesTextSize(&call->list);
    if (size == SIZE_MAX) return false;
    call->attributesText = static_cast<char*>(hostZeroed(size + 1, 1));
    if (call->attributesText == nullptr) return false;
    formatAttributesText(&call->list, call->attributesText, size + 1);
    qvt::freeAttributeList(&call->list);
    setString(result, "Attributes", call->attributesText);
    hostRelease(call->attributesText);
    call->attributesText = nullptr;
    return true;
}

}  // namespace

void releaseBuffers(CallState* call) {
    hostRelease(call->attributesText);
    call->attributesText = nullptr;
    hostRelease(call->name);
    call->name = nullptr;
    qvt::releaseImagePixels(&call->record);
    qvt::freeAttributeList(&call->list);
}

void releaseEverything(CallState* call) {
    releaseBuffers(call);
    if (call->data != nullptr) mxDestroyArray(call->data);
    call->data = nullptr;
    if (call->result != nullptr) mxDestroyArray(call->result);
    call->result = nullptr;
}

mxArray* created(mxArray* array) {
    if (array == nullptr) throw std::bad_alloc();
    return array;
}

bool isCharacterRow(const mxArray* argument) {
    return mxIsChar(argument) && mxGetNumberOfDimensions(argument) == 2 && mxGetM(argument) <= 1;
}

NameCopy copyFileName(const mxArray* argument, CallState* call) {
    const std::size_t length = mxGetN(argument);
    if (holdsNul(argument, length)) return NameCopy::notAName;
    // The host writes the name in its own 8-bit encoding, where a character
    // may take several bytes.
    std::size_t room = 0;
    if (!qvt::checkedMultiply(length, qvt::mex::kMaxNameBytesPerCharacter, &room) ||
        !qvt::checkedAdd(room, std::size_t{1}, &room))
        return NameCopy::noMemory;
    call->name = static_cast<char*>(hostZeroed(room, 1));
    if (call->name == nullptr) return NameCopy::noMemory;
    if (mxGetString(argument, call->name, static_cast<mwSize>(room)) != 0) return NameCopy::notAName;
    return NameCopy::copied;
}

mxArray* newPixelArray(std::size_t rows, std::size_t columns, mxClassID classId) {
    mxArray* matrix = nullptr;
#if defined(HAVE_OCTAVE)
    if (rows > 0 && columns > 0) matrix = matrixFromHost(rows, columns, classId);
#endif
    if (matrix == nullptr) {
        matrix = classId == mxDOUBLE_CLASS
                     ? mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), mxREAL)
                     : mxCreateNumericMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns), classId, mxREAL);
    }
    return created(matrix);
}

void* providePixelData(void* context, std::size_t) {
    PixelData& pixels = *static_cast<PixelData*>(context);
    const ImageRecord& record = pixels.call->record;
    const std::size_t lines = pixels.planes > 0 ? pixels.planes * static_cast<std::size_t>(record.ny)
                                                : static_cast<std::size_t>(record.lineCount);
    try {
        const mxClassID classId = !pixels.native ? mxDOUBLE_CLASS : record.isFloat ? mxSINGLE_CLASS : mxUINT16_CLASS;
        pixels.call->data = newPixelArray(static_cast<std::size_t>(record.nx), lines, classId);
    } catch (...) {
        pixels.call->data = nullptr;
        pixels.thrown = std::current_exception();
        return nullptr;
    }
    // An empty image has no memory of its own, but the reader asks for one
    // pixel's room all the same and never writes there.
    static double noPixels;
    void* memory = mxGetData(pixels.call->data);
    return memory != nullptr ? memory : &noPixels;
}

void buildResult(CallState* call, bool* attributesSet) {
    mwSize dims[2] = {1, 1};
    call->result = created(mxCreateStructArray(2, dims, kFieldCount, kFieldNames));
    mxArray* result = call->result;
    const ImageRecord& record = call->record;
    setString(result, "Source", call->name);
    if (call->data != nullptr) {
        mxSetField(result, 0, "Data", call->data);
        call->data = nullptr;  // the structure's now
    }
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
    *attributesSet = setAttributes(result, call);
}
