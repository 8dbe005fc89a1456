// The reader's vocabulary: the texts of every failure and the fields of an
// image, in one place, from which every host makes its own form (readqvk's
// error line, readqvt's identifiers, the Python exception classes, the qvt
// command's lines and exit statuses; the MEX structure, the listing of
// `qvt info`, the Python Image).  A host adds only its form: it holds no copy
// of a text or of the field list.
#ifndef QVT_VOCABULARY_H
#define QVT_VOCABULARY_H

#include <cstddef>
#include <cstdint>

#include "qvt/reader.h"

namespace qvt {

// ---- Failures ------------------------------------------------------------------

struct FailureText {
    ReadFailure failure;
    ReadResult code;       // the code 1 to 7 of the failure
    const char* mnemonic;  // "invalidHeader": a name for identifiers
                           // ("readqvt:invalidHeader") and classes
                           // ("InvalidHeaderError")
    const char* message;   // "Invalid header!": the sentence of the M-files
    const char* summary;   // "invalid header": a short phrase
    const char* detail;    // "invalid header: shorter than 256 bytes, ...":
                           // the phrase with what may have caused it
};

// The texts of `failure`; null for failureNone or a value outside the enum.
const FailureText* failureText(ReadFailure failure);

// Every failure's texts, in the order of ReadFailure from failureCannotOpen
// on; `*count` receives their number.
const FailureText* failureTexts(std::size_t* count);

// ---- Fields of an image ----------------------------------------------------------

// What a field holds, and so how a host shows it.
enum FieldKind : int {
    fieldEmpty,               // nothing: a field the structure keeps, left empty
    fieldSource,              // the file name, as the host was given it
    fieldPixels,              // the pixels
    fieldFlag,                // an int32_t of the record, 0 or 1
    fieldNumber,              // an int32_t of the record
    fieldScale,               // an AxisScale of the record, shown as [factor; offset]
    fieldText,                // a NUL-terminated char array of the record
    fieldAttributes,          // the attribute list
    fieldEncoding,            // ReadReport::encoding, by encodingName
    fieldPlaneCount,          // ReadReport::planeCount
    fieldAttributesComplete,  // ReadReport::attributesComplete
};

// Where a field is shown.
enum FieldUse : unsigned {
    useStructure = 1u,  // the 24 fields of readqvk's structure, in order
    useListing = 2u,    // qvt info, as text and as JSON
};

struct ImageField {
    const char* name;        // "IsFloat": the structure's and the listing's
    const char* pythonName;  // "is_float", or null where Python has none
    FieldKind kind;
    unsigned uses;       // FieldUse bits
    std::size_t offset;  // in ImageRecord, for the kinds read from it
};

// Every field, readqvk's structure's 24 in their order first, then those
// that only the report gives; `*count` receives their number.
const ImageField* imageFields(std::size_t* count);

// The value of a field of the record, for fields of that kind.
int32_t fieldNumberOf(const ImageRecord& record, const ImageField& field);  // fieldFlag, fieldNumber
const AxisScale& fieldScaleOf(const ImageRecord& record, const ImageField& field);
const char* fieldTextOf(const ImageRecord& record, const ImageField& field);

}  // namespace qvt

#endif  // QVT_VOCABULARY_H
