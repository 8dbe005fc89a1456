// "Data", made so that the reader decodes the pixels straight into the
// host's own matrix.  Anything the host throws while the reader runs is kept
// and rethrown by the entry once the read has returned.
#include "pixel_data.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>

namespace qvt::mex {

namespace {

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
    if (matrix != nullptr && (mxGetClassID(matrix) != classId || mxIsComplex(matrix) || mxIsSparse(matrix) ||
                              mxGetNumberOfDimensions(matrix) != 2 || mxGetM(matrix) != rows ||
                              mxGetN(matrix) != columns || mxGetData(matrix) == nullptr)) {
        mxDestroyArray(matrix);
        matrix = nullptr;
    }
    return matrix;
}
#endif

}  // namespace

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

}  // namespace qvt::mex
