// The private entry of readqvt.m, and of imfinfo's reader: reads one file
// through the reader's opened image into the 24-field structure of readqvk,
// with the options readqvt offers, and gives a failure as a value or raises
// it as an error whose identifier names the cause, instead of printing.  It
// never prints.
//
//   [S, COMPLETE] = readqvt_mex(FILE, PIXELS, NATIVE, PLANES)
//   [S, COMPLETE, FAILURE] = readqvt_mex(FILE, PIXELS, NATIVE, PLANES)
//   [S, COMPLETE, FAILURE, INFO] = readqvt_mex(FILE, PIXELS, NATIVE, PLANES)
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
//   INFO     what imfinfo shows of the file, as the reader found it when it
//            opened the file: a 1-by-1 structure of FileSize (its bytes) and
//            FileModDate (its time of last write, as dir shows it); [] with
//            a failure
//
// Identifiers: "readqvt:" and the mnemonic of the failure (qvt/vocabulary.h):
// readqvt:cannotOpen (code 1), readqvt:invalidHeader (2),
// readqvt:notSupported (3), readqvt:invalidData (4), readqvt:fileChanged
// (4), readqvt:noMemory, readqvt:truncatedData and readqvt:tooMuchData (5,
// by cause), readqvt:badPlanes; and readqvt:badArgument.  The code is
// readqvk's for the failure, 0 for those two.  Every message of a read
// starts with the vocabulary's sentence for the failure, then names the
// file.
//
// Everything the call holds (the opened image among it) is released before
// an error is raised or the failure given, and when the host raises one of
// its own (then it goes on as it came).
#include <qvt/image.h>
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
Failure readFailure(ReadFailure cause, const ReadDetails& details, int64_t planeCount, const char* file) {
    if (cause == failureBadPlanes) {
        Failure failure = failureNamed(cause);
        std::snprintf(failure.message, sizeof failure.message, "Plane numbers must be whole numbers from 1 to %lld! %s",
                      static_cast<long long>(planeCount), file);
        return failure;
    }
    if (cause == failureNoMemory && details.bytesNeeded > 0) {
        Failure failure = failureNamed(cause);
        std::snprintf(failure.message, sizeof failure.message, "%s %s needs %llu bytes; %llu are available.",
                      failureText(cause)->message, file, static_cast<unsigned long long>(details.bytesNeeded),
                      static_cast<unsigned long long>(details.bytesAvailable));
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

// What the file is, beside the image: its bytes and its date.
struct FileInfo {
    double bytes = 0;
    char date[kFileDateBytes] = {};
};

FileInfo fileInfoOf(const ImageFacts& facts) {
    FileInfo info;
    info.bytes = static_cast<double>(facts.sourceBytes);
    if (facts.hasFileTimes) formatFileDate(facts.modifiedSeconds, info.date);
    return info;
}

// The request of a read into "Data", made by the host in the class asked
// for, which the reader decodes (and widens) into.
PlaneRequest requestOf(bool native, const std::vector<uint32_t>& planes, PixelData* data) {
    PlaneRequest request;
    if (!planes.empty()) {
        request.planes = planes.data();
        request.planeCount = planes.size();
    }
    request.asDoubles = !native;
    request.memoryLimit = hostMemoryLimit();
    request.hostBytesPerPixel = native ? 0 : sizeof(double);
    request.providePixels = providePixelData;
    request.provideContext = data;
    return request;
}

// Reads the planes asked for from the opened image into "Data".
ReadFailure readPixels(CallState* call, bool native, const std::vector<uint32_t>& planes, ReadDetails* details) {
    PixelData data{call, native, planes.size(), nullptr};
    const PlaneRequest request = requestOf(native, planes, &data);
    ImagePixels pixels;
    const ReadFailure failure = readPlanes(call->image, &request, &pixels, details);
    releasePixels(&pixels);  // the host's: nothing to give back
    if (data.thrown) std::rethrow_exception(data.thrown);
    return failure;
}

// "Data" of a read made in the open's call: its sizes are those of the
// image being opened, which the reader names in call->image by then.
void* provideOpeningPixelData(void* context, std::size_t bytes) {
    PixelData& data = *static_cast<PixelData*>(context);
    data.call->record = openedRecord(data.call->image);
    return providePixelData(&data, bytes);
}

// Opens the file and reads every line into "Data" in one call, so that the
// open's pass over packed code is the read's decoding.
ReadFailure openAndReadPixels(CallState* call, bool native, const OpenOptions& options, ReadDetails* details) {
    PixelData data{call, native, 0, nullptr};
    PlaneRequest request = requestOf(native, {}, &data);
    request.providePixels = provideOpeningPixelData;
    ImagePixels pixels;
    const ReadFailure failure = openImageFileAndRead(call->name, &options, &request, &call->image, &pixels, details);
    releasePixels(&pixels);  // the host's: nothing to give back
    if (data.thrown) std::rethrow_exception(data.thrown);
    return failure;
}

// Reads the file into call->result and *info, or gives the failure to raise.
bool readInto(const mxArray* const prhs[], CallState* call, bool* complete, FileInfo* info, Failure* failure) {
    bool pixels = true;
    bool native = false;
    std::vector<uint32_t> planes;
    if (!isCharacterRow(prhs[0]) || !isTrue(prhs[1], &pixels) || !isTrue(prhs[2], &native)) {
        *failure = badArgument("readqvt_mex(FILE, PIXELS, NATIVE, PLANES): wrong arguments.");
        return false;
    }
    if (!mxIsEmpty(prhs[3]) && !planesOf(prhs[3], &planes)) {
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

    // The image's memory is the host's too; the pairs may take all the
    // memory there is, as the pixels may.
    OpenOptions options;
    options.allocator = hostAllocator();
    options.memoryLimit = hostMemoryLimit();
    // A whole read opens and reads in one call; a choice of planes is read
    // from the image opened, whose plane count its failure names.
    ReadDetails details;
    const bool whole = pixels && planes.empty();
    ReadFailure read =
        whole ? openAndReadPixels(call, native, options, &details) : openImageFile(call->name, &options, &call->image);
    if (read == failureNone) {
        call->record = openedRecord(call->image);
        if (pixels && !whole) read = readPixels(call, native, planes, &details);
    }
    if (read != failureNone) {
        const int64_t planeCount = static_cast<int64_t>(call->record.nz) * call->record.nf;
        *failure = readFailure(read, details, planeCount, call->name);
        return false;
    }
    if (!pixels) {
        const mxClassID classId = !native ? mxDOUBLE_CLASS : call->record.isFloat ? mxSINGLE_CLASS : mxUINT16_CLASS;
        call->data = created(mxCreateNumericMatrix(0, 0, classId, mxREAL));
    }
    ImageFacts facts;
    openedFacts(call->image, &facts);
    *info = fileInfoOf(facts);
    bool attributesSet = false;
    buildResult(call, &attributesSet);
    *complete = facts.attributesComplete && attributesSet;
    return true;
}

// INFO, a 1-by-1 structure; what the host throws goes on.
mxArray* fileInfoValue(const FileInfo& info) {
    const char* names[] = {"FileSize", "FileModDate"};
    mwSize dims[2] = {1, 1};
    mxArray* value = created(mxCreateStructArray(2, dims, 2, names));
    try {
        mxSetField(value, 0, "FileSize", created(mxCreateDoubleScalar(info.bytes)));
        mxSetField(value, 0, "FileModDate", created(mxCreateString(info.date)));
    } catch (...) {
        mxDestroyArray(value);
        throw;
    }
    return value;
}

// The outputs S, COMPLETE, FAILURE and INFO, handed to the host only once
// each of them is made, so that nothing is half given when the host fails.
constexpr int kMaxOutputs = 4;

struct Outputs {
    mxArray* values[kMaxOutputs] = {nullptr, nullptr, nullptr, nullptr};

    void destroy() {
        for (mxArray*& value : values) {
            if (value != nullptr) mxDestroyArray(value);
            value = nullptr;
        }
    }

    // `plhs` has room for `nlhs` outputs, and for one when none is asked for.
    void handTo(int nlhs, mxArray* plhs[]) {
        for (int i = 0; i < kMaxOutputs; ++i) {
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

// The `nlhs` outputs of a failure given as a value; false, with nothing
// made, when the host has no memory for them, and the failure is then raised
// instead.
bool failureOutputs(const Failure& failure, int nlhs, Outputs* outputs) {
    try {
        outputs->values[0] = created(mxCreateDoubleMatrix(0, 0, mxREAL));
        outputs->values[1] = created(mxCreateLogicalScalar(false));
        outputs->values[2] = failureValue(failure);
        if (nlhs > 3) outputs->values[3] = created(mxCreateDoubleMatrix(0, 0, mxREAL));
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
    FileInfo info;
    try {
        if (nrhs != 4 || nlhs > kMaxOutputs) {
            failure = badArgument("readqvt_mex(FILE, PIXELS, NATIVE, PLANES) takes four arguments.");
        } else if (readInto(prhs, &call, &complete, &info, &failure)) {
            outputs.values[0] = call.result;
            call.result = nullptr;
            if (nlhs > 1) outputs.values[1] = created(mxCreateLogicalScalar(complete));
            if (nlhs > 2) outputs.values[2] = created(mxCreateDoubleMatrix(0, 0, mxREAL));
            if (nlhs > 3) outputs.values[3] = fileInfoValue(info);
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
        const bool given = nlhs >= 3 && nlhs <= kMaxOutputs && failureOutputs(failure, nlhs, &outputs);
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
