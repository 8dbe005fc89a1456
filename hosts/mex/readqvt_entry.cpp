// The private entry of readqvt.m: reads one file into the 24-field structure
// of readqvk, with the options readqvt offers, and gives a failure as a value
// or raises it as an error whose identifier names the cause, instead of
// printing.  It never prints.
//
//   [S, COMPLETE] = readqvt_mex(FILE, PIXELS, NATIVE, PLANES)
//   [S, COMPLETE, FAILURE] = readqvt_mex(FILE, PIXELS, NATIVE, PLANES)
//
//   FILE     the file name, a character row
//   PIXELS   false: the header and the attribute blocks only; "Data" is then
//            0-by-0 of the class it would have
//   NATIVE   true: "Data" is uint16 for 16-bit pixels and single for float
//            pixels, decoded straight into the array returned
//   PLANES   [] for every line of the file, or plane numbers from 1 to
//            Nz * Nf, in the order wanted, repeats allowed
//   S        the structure; "Data" has Nx rows and one column per line kept
//   COMPLETE false when the attribute blocks ended in one that could not be
//            read, or the "Attributes" text could not be had
//   FAILURE  asked for, a failure is not raised but given here, as a 1-by-1
//            structure of identifier, message and code, with S [] and
//            COMPLETE false; [] when the file was read
//
// Identifiers: "readqvt:" and the mnemonic of the failure (qvt/vocabulary.h):
// readqvt:cannotOpen (code 1), readqvt:invalidHeader (2),
// readqvt:notSupported (3), readqvt:invalidData (4), readqvt:noMemory,
// readqvt:truncatedData and readqvt:tooMuchData (5, by cause),
// readqvt:badPlanes; and readqvt:badArgument.  The code is readqvk's for the
// failure, 0 for those two.  Every message of a read starts with the
// vocabulary's sentence for the failure, then names the file.
//
// Everything the call holds is released before an error is raised or the
// failure given, and when the host raises one of its own (then it goes on as
// it came).
#include <qvt/reader.h>
#include <qvt/vocabulary.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "call.h"
#include "gateway_limits.h"
#include "host_memory.h"
#include "mex.h"
#include "pixel_data.h"
#include "structure.h"
#include "texts.h"

namespace qvt::mex {

namespace {

// A failure to be raised or given once everything is released: its
// identifier, message and code, in fixed fields, so that nothing is left to
// release when the host takes over.  No identifier: no failure.
struct Failure {
    char identifier[kIdentifierBytes] = {};
    char message[kErrorMessageBytes] = {};
    int code = 0;
};

// readqvt's identifier of a failure is the vocabulary's mnemonic, and its
// code the one readqvk prints: readqvk reads every plane, so a failure of the
// planes asked for has none.
Failure failureNamed(ReadFailure cause) {
    const FailureText& text = *failureText(cause);
    Failure failure;
    std::snprintf(failure.identifier, sizeof failure.identifier, "readqvt:%s", text.mnemonic);
    failure.code = cause == failureBadPlanes ? 0 : text.code;
    return failure;
}

// The vocabulary's sentence for `cause`, then `detail` (the file, mostly)
// when there is one.
Failure failureSaying(ReadFailure cause, const char* detail) {
    Failure failure = failureNamed(cause);
    const char* sentence = failureText(cause)->message;
    if (detail != nullptr)
        std::snprintf(failure.message, sizeof failure.message, "%s %s", sentence, detail);
    else
        std::snprintf(failure.message, sizeof failure.message, "%s", sentence);
    return failure;
}

// The arguments are readqvt's own business: the reader has no word for them.
Failure badArgument(const char* message) {
    Failure failure;
    std::snprintf(failure.identifier, sizeof failure.identifier, "%s", "readqvt:badArgument");
    std::snprintf(failure.message, sizeof failure.message, "%s", message);
    return failure;
}

// A read past the memory limit also gives the bytes it needs and those there
// are, and planes the file lacks give the planes it has: readqvt's own forms
// of those two failures.
Failure readFailure(ReadResult result, const ReadReport& report, const char* file) {
    const ReadFailure cause = failureOf(result, report.cause);
    if (cause == failureBadPlanes) {
        Failure failure = failureNamed(cause);
        std::snprintf(failure.message, sizeof failure.message, "Plane numbers must be whole numbers from 1 to %lld! %s",
                      static_cast<long long>(report.planeCount), file);
        return failure;
    }
    if (cause == failureNoMemory && report.bytesNeeded > 0) {
        Failure failure = failureNamed(cause);
        std::snprintf(failure.message, sizeof failure.message, "%s %s needs %llu bytes; %llu are available.",
                      failureText(cause)->message, file, static_cast<unsigned long long>(report.bytesNeeded),
                      static_cast<unsigned long long>(report.bytesAvailable));
        return failure;
    }
    return failureSaying(cause, file);
}

bool isTrue(const mxArray* flag, bool* value) {
    if (flag == nullptr || mxGetNumberOfElements(flag) != 1) return false;
    if (mxIsLogical(flag)) {
        *value = mxGetLogicals(flag)[0];
        return true;
    }
    if (!mxIsDouble(flag) || mxIsComplex(flag) || mxIsSparse(flag)) return false;
    *value = mxGetPr(flag)[0] != 0;
    return true;
}

// The planes from 1-based numbers; false unless each is a whole number from
// 1 on (the file's count is checked by the reader).
bool planesOf(const mxArray* numbers, std::vector<uint32_t>* planes) {
    if (!mxIsDouble(numbers) || mxIsComplex(numbers) || mxIsSparse(numbers)) return false;
    const double* values = mxGetPr(numbers);
    const std::size_t count = mxGetNumberOfElements(numbers);
    planes->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double value = values[i];
        if (!(value >= 1 && value <= 4294967296.0) || std::floor(value) != value) return false;
        planes->push_back(static_cast<uint32_t>(value - 1));
    }
    return true;
}

// Reads the file into call->result, or gives the failure to raise.
bool readInto(const mxArray* const prhs[], CallState* call, bool* complete, Failure* failure) {
    bool pixels = true;
    bool native = false;
    std::vector<uint32_t> planes;
    if (!isCharacterRow(prhs[0]) || !isTrue(prhs[1], &pixels) || !isTrue(prhs[2], &native)) {
        *failure = badArgument("readqvt_mex(FILE, PIXELS, NATIVE, PLANES): wrong arguments.");
        return false;
    }
    const bool somePlanes = !mxIsEmpty(prhs[3]);
    if (somePlanes && !planesOf(prhs[3], &planes)) {
        *failure = failureNamed(failureBadPlanes);
        std::snprintf(failure->message, sizeof failure->message, "%s",
                      "Plane numbers must be whole numbers from 1 on!");
        return false;
    }
    switch (copyFileName(prhs[0], call)) {
        case NameCopy::noMemory:
            *failure = failureSaying(failureNoMemory, "The file name could not be copied.");
            return false;
        case NameCopy::notAName:
            *failure = badArgument("A file name is a character row without NUL characters.");
            return false;
        case NameCopy::copied:
            break;
    }

    ReadOptions options{};
    options.allocator = hostAllocator();
    options.memoryLimit = hostMemoryLimit();
    options.skipPixels = !pixels;
    if (somePlanes) {
        options.planes = planes.data();
        options.planeCount = planes.size();
    }
    // The reader writes into "Data" itself, in its class: nothing of the
    // image's size besides it, except the inflated pixels of zlib data while
    // doubles are made.
    PixelData data{call, native, planes.size(), nullptr};
    if (pixels) {
        options.providePixels = providePixelData;
        options.provideContext = &data;
        options.pixelsAsDoubles = !native;
        if (!native) options.hostBytesPerPixel = sizeof(double);
    }

    ReadReport report{};
    const ReadResult read = readImageFile(call->name, options, &call->record, &call->list, &report);
    if (data.thrown) std::rethrow_exception(data.thrown);
    if (read != readOk) {
        *failure = readFailure(read, report, call->name);
        return false;
    }
    if (!pixels) {
        const mxClassID classId = !native ? mxDOUBLE_CLASS : call->record.isFloat ? mxSINGLE_CLASS : mxUINT16_CLASS;
        call->data = created(mxCreateNumericMatrix(0, 0, classId, mxREAL));
    }
    bool attributesSet = false;
    buildResult(call, &attributesSet);
    *complete = report.attributesComplete && attributesSet;
    return true;
}

// The outputs S, COMPLETE and FAILURE, handed to the host only once each of
// them is made, so that nothing is half given when the host fails.
struct Outputs {
    mxArray* values[3] = {nullptr, nullptr, nullptr};

    void destroy() {
        for (mxArray*& value : values) {
            if (value != nullptr) mxDestroyArray(value);
            value = nullptr;
        }
    }

    // `plhs` has room for `nlhs` outputs, and for one when none is asked for.
    void handTo(int nlhs, mxArray* plhs[]) {
        for (int i = 0; i < 3; ++i) {
            if (i < (nlhs > 1 ? nlhs : 1)) {
                plhs[i] = values[i];
                values[i] = nullptr;
            }
        }
        destroy();
    }
};

// FAILURE, a 1-by-1 structure; what the host throws goes on.
mxArray* failureValue(const Failure& failure) {
    const char* names[] = {"identifier", "message", "code"};
    mwSize dims[2] = {1, 1};
    mxArray* value = created(mxCreateStructArray(2, dims, 3, names));
    try {
        mxSetField(value, 0, "identifier", created(mxCreateString(failure.identifier)));
        mxSetField(value, 0, "message", created(mxCreateString(failure.message)));
        mxSetField(value, 0, "code", created(mxCreateDoubleScalar(failure.code)));
    } catch (...) {
        mxDestroyArray(value);
        throw;
    }
    return value;
}

// The outputs of a failure given as a value; false, with nothing made, when
// the host has no memory for them, and the failure is then raised instead.
bool failureOutputs(const Failure& failure, Outputs* outputs) {
    try {
        outputs->values[0] = created(mxCreateDoubleMatrix(0, 0, mxREAL));
        outputs->values[1] = created(mxCreateLogicalScalar(false));
        outputs->values[2] = failureValue(failure);
    } catch (const std::bad_alloc&) {
        outputs->destroy();
        return false;
    } catch (...) {
        outputs->destroy();
        throw;
    }
    return true;
}

void readqvtMex(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    CallState call{};
    Outputs outputs;
    Failure failure;
    bool complete = true;
    try {
        if (nrhs != 4 || nlhs > 3) {
            failure = badArgument("readqvt_mex(FILE, PIXELS, NATIVE, PLANES) takes four arguments.");
        } else if (readInto(prhs, &call, &complete, &failure)) {
            outputs.values[0] = call.result;
            call.result = nullptr;
            if (nlhs > 1) outputs.values[1] = created(mxCreateLogicalScalar(complete));
            if (nlhs > 2) outputs.values[2] = created(mxCreateDoubleMatrix(0, 0, mxREAL));
        }
    } catch (const std::bad_alloc&) {
        outputs.destroy();
        failure = failureSaying(failureNoMemory, nullptr);
    } catch (...) {
        // The host's own error, or an interrupt: it goes on once the call's
        // memory is released.
        outputs.destroy();
        releaseEverything(&call);
        throw;
    }
    releaseEverything(&call);
    if (failure.identifier[0] != '\0') {
        const bool given = nlhs == 3 && failureOutputs(failure, &outputs);
        if (!given) mexErrMsgIdAndTxt(failure.identifier, "%s", failure.message);
    }
    outputs.handTo(nlhs, plhs);
}

}  // namespace

}  // namespace qvt::mex

// The host's entry keeps the name and the C linkage that its mex.h declares,
// outside the namespace.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    qvt::mex::readqvtMex(nlhs, plhs, nrhs, prhs);
}
