// The values the outputs' tags need: a TIFF date and time, and lengths for
// the resolution.
#ifndef QVT_CLI_OUTPUT_TAGS_H
#define QVT_CLI_OUTPUT_TAGS_H

#include <qvt/reader.h>

#include <optional>
#include <string>

namespace qvt::cli {

// "YYYY:MM:DD HH:MM:SS" for the TIFF DateTime tag, when the file's date and
// time are both present and read as a calendar date and a time of day.
// Dates are DD.MM.YY, DD.MM.YYYY, YYYY-MM-DD, YYYY/MM/DD or YYYY:MM:DD (a
// two-digit year YY is 19YY from 70 on, 20YY below); times HH:MM:SS, HH:MM
// or HH.MM.SS.
std::optional<std::string> tiffDateTime(const qvt::ImageRecord& record, const qvt::AttributeList& list);

// Centimetres per unit when `unit` names a length (nm, um, µm, mm, cm, m,
// in, ...), else nothing.
std::optional<double> centimetresPerUnit(const char* unit);

}  // namespace qvt::cli

#endif  // QVT_CLI_OUTPUT_TAGS_H
