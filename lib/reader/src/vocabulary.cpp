// The texts of every failure and the table of an image's fields: the one
// copy that every host shows in its own form.
#include "qvt/vocabulary.h"

#include <cstddef>

namespace qvt {

namespace {

// In the order of ReadFailure from failureCannotOpen on.
constexpr FailureText kFailureTexts[] = {
    {failureCannotOpen, readCannotOpen, "cannotOpen", "Can't open file!", "cannot open", "cannot open"},
    {failureInvalidHeader, readInvalidHeader, "invalidHeader", "Invalid header!", "invalid header",
     "invalid header: shorter than 256 bytes, a negative size, or sizes whose pixels no buffer can hold"},
    {failureNotSupported, readNotSupported, "notSupported", "File format not supported!", "file format not supported",
     "not supported: a reserved word, pack mode or image type this reader does not know, or packed float pixels"},
    {failureInvalidData, readInvalidData, "invalidData", "Invalid data!", "invalid data",
     "invalid data: pixel data missing, short or malformed, or an image larger than the file's bytes can fill"},
    {failureNoMemory, readNoMemory, "noMemory", "Out of memory!", "no memory", "no memory"},
    {failureTruncatedData, readNoMemory, "truncatedData", "Compressed pixel data end before the image is full!",
     "compressed pixel data end before the image is full", "compressed pixel data end before the image is full"},
    {failureTooMuchData, readNoMemory, "tooMuchData", "Compressed pixel data hold more pixels than the image!",
     "compressed pixel data holds more pixels than the image",
     "bad compressed stream: it holds more pixels than the image"},
    {failureBadPlanes, readBadPlanes, "badPlanes", "No such plane!", "no such plane", "no such plane"},
    {failureFileChanged, readInvalidData, "fileChanged", "File changed while it was read!",
     "file changed while it was read",
     "file changed while it was read: its size, time of change or inode is not what it was when it was opened"},
    {failureStopped, readStopped, "stopped", "Read stopped!", "read stopped", "read stopped before its end"},
    {failureBadRequest, readBadRequest, "badRequest", "Request not supported by this reader!",
     "request not supported by this reader",
     "bad request: an option or record this reader does not know, or an argument it cannot take"},
};
// Follows the table by itself: failureText takes it as its upper bound and failureTexts hands it
// out.
constexpr std::size_t kFailureCount = sizeof kFailureTexts / sizeof kFailureTexts[0];
// The eleven rows above make this hold only while failureBadRequest is 11 and comes last. It
// compares the count alone, so a new failure's row has to go at the enumerator's own position:
// failureText finds rows by number, not by searching.
static_assert(kFailureCount == failureBadRequest, "one row per failure, in the enum's order");

// Uses are bits, so one row can serve the structure and the listing at once; a row with 0, such as
// AttributesComplete, is marked for neither.
constexpr unsigned kBoth = useStructure | useListing;

// readqvk's structure's fields in its order, then the report's.
const ImageField kImageFields[] = {
    {"Korvo", nullptr, fieldEmpty, useStructure, 0},
    {"Source", "source", fieldSource, kBoth, 0},
    {"Data", "data", fieldPixels, useStructure, 0},
    {"IsFloat", "is_float", fieldFlag, kBoth, offsetof(ImageRecord, isFloat)},
    {"IType", "itype", fieldNumber, kBoth, offsetof(ImageRecord, imageType)},
    {"Grid", "grid", fieldNumber, kBoth, offsetof(ImageRecord, grid)},
    {"Nx", "nx", fieldNumber, kBoth, offsetof(ImageRecord, nx)},
    {"Ny", "ny", fieldNumber, kBoth, offsetof(ImageRecord, ny)},
    {"Nz", "nz", fieldNumber, kBoth, offsetof(ImageRecord, nz)},
    {"Nf", "nf", fieldNumber, kBoth, offsetof(ImageRecord, nf)},
    {"ScaleX", "scale_x", fieldScale, kBoth, offsetof(ImageRecord, scaleX)},
    {"ScaleY", "scale_y", fieldScale, kBoth, offsetof(ImageRecord, scaleY)},
    {"ScaleI", "scale_i", fieldScale, kBoth, offsetof(ImageRecord, scaleI)},
    {"UnitX", "unit_x", fieldText, kBoth, offsetof(ImageRecord, scaleX) + offsetof(AxisScale, unit)},
    {"UnitY", "unit_y", fieldText, kBoth, offsetof(ImageRecord, scaleY) + offsetof(AxisScale, unit)},
    {"UnitI", "unit_i", fieldText, kBoth, offsetof(ImageRecord, scaleI) + offsetof(AxisScale, unit)},
    {"LabelX", "label_x", fieldText, kBoth, offsetof(ImageRecord, scaleX) + offsetof(AxisScale, label)},
    {"LabelY", "label_y", fieldText, kBoth, offsetof(ImageRecord, scaleY) + offsetof(AxisScale, label)},
    {"LabelI", "label_i", fieldText, kBoth, offsetof(ImageRecord, scaleI) + offsetof(AxisScale, label)},
    {"Comment1", nullptr, fieldEmpty, kBoth, 0},
    {"Comment2", nullptr, fieldEmpty, kBoth, 0},
    {"Date", "date", fieldText, kBoth, offsetof(ImageRecord, date)},
    {"Time", "time", fieldText, kBoth, offsetof(ImageRecord, time)},
    {"Attributes", "attributes", fieldAttributes, kBoth, 0},
    {"Encoding", "encoding", fieldEncoding, useListing, 0},
    {"Planes", "plane_count", fieldPlaneCount, useListing, 0},
    {"AttributesComplete", "attributes_complete", fieldAttributesComplete, 0, 0},
};

// Shared by the three typed accessors below. The offset may lead into a nested scale: UnitY's is
// that of scaleY plus that of unit within AxisScale. Rows without a plain member, such as Data or
// Encoding, hold 0, which gives the record's start, so the field's kind must be looked at first.
const unsigned char* fieldAddress(const ImageRecord& record, const ImageField& field) {
    // The cast to unsigned char makes the addition count bytes, as offsetof does, rather than
    // whole records.
    return reinterpret_cast<const unsigned char*>(&record) + field.offset;
}

}  // namespace

// The result decides, and the cause only refines it for invalid data and no memory; beside any
// other result it is ignored.
ReadFailure failureOf(ReadResult result, ReadCause cause) {
    switch (result) {
        case readOk:
            return failureNone;
        case readCannotOpen:
            return failureCannotOpen;
        case readInvalidHeader:
            return failureInvalidHeader;
        case readNotSupported:
            return failureNotSupported;
        case readInvalidData:
            // A cause that belongs to another result falls back to the general failure:
            // causeTruncatedData here still gives failureInvalidData.
            return cause == causeFileChanged ? failureFileChanged : failureInvalidData;
        case readNoMemory:
            // Compressed data that end early or run over come with the same result as a real lack
            // of memory; only the cause tells the three apart.
            return cause == causeTruncatedData ? failureTruncatedData
                   : cause == causeTooMuchData ? failureTooMuchData
                                               : failureNoMemory;
        case readBadPlanes:
            return failureBadPlanes;
        case readStopped:
            return failureStopped;
        case readBadRequest:
            return failureBadRequest;
    }
    // Reached only by a value outside the cases above. With no default there, a compiler can warn
    // when a new ReadResult is left out.
    return failureInvalidData;
}

// Null for failureNone and for numbers past the table, so a caller must test the pointer before
// using the row.
const FailureText* failureText(ReadFailure failure) {
    // The first test has to come before the cast, which would turn a negative number into a huge
    // one.
    if (failure <= failureNone || static_cast<std::size_t>(failure) > kFailureCount) return nullptr;
    // Numbers start one above the rows: failureBadRequest, 11, reads row 10, the last.
    return &kFailureTexts[failure - 1];
}

// The rows are constants of the program: they stay valid throughout, and the caller frees nothing.
const FailureText* failureTexts(std::size_t* count) {
    *count = kFailureCount;
    return kFailureTexts;
}

// Hands out the whole table, whatever each row's use, so callers pick theirs by the use bits and
// keep the order.
const ImageField* imageFields(std::size_t* count) {
    *count = sizeof kImageFields / sizeof kImageFields[0];
    return kImageFields;
}

// Only for a row whose offset is that of an int32_t member, such as Nx or Grid; the kind is not
// checked here.
int32_t fieldNumberOf(const ImageRecord& record, const ImageField& field) {
    return *reinterpret_cast<const int32_t*>(fieldAddress(record, field));
}

// For the fieldScale rows. The reference points into the record, so it lasts no longer than the
// record does.
const AxisScale& fieldScaleOf(const ImageRecord& record, const ImageField& field) {
    return *reinterpret_cast<const AxisScale*>(fieldAddress(record, field));
}

// For the fieldText rows. The characters lie within the record itself, so the address is the text
// and no pointer is followed; it too ends with the record.
const char* fieldTextOf(const ImageRecord& record, const ImageField& field) {
    return reinterpret_cast<const char*>(fieldAddress(record, field));
}

}  // namespace qvt
