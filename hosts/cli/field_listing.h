// What qvt info lists of a file, as text and as JSON, and what the outputs
// store as their description: the fields the reader's table marks for the
// listing (useListing), each shown by its kind.
#ifndef QVT_CLI_FIELD_LISTING_H
#define QVT_CLI_FIELD_LISTING_H

#include <nlohmann/json.hpp>

#include <string>

#include "image_read.h"

namespace qvt::cli {

using OrderedJson = nlohmann::ordered_json;

// Every listed field in the table's order, the empty ones (Comment1,
// Comment2) as "", the pairs as {"name", "value"} objects, newest first.
// Every text is escaped to valid UTF-8.
OrderedJson listingJson(const std::string& source, const ImageFacts& facts);

// One "Key:  value" line per field for a terminal: what the file is (its
// name, encoding and number of planes) first, then the others in the
// table's order but the empty ones, then the pairs indented, one a line.
// Control characters are escaped, so that a value never spans lines.
std::string listingText(const std::string& source, const ImageFacts& facts);

}  // namespace qvt::cli

#endif  // QVT_CLI_FIELD_LISTING_H
