// What qvt info lists of a file, as text and as JSON, and what the outputs
// store as their description: the fields the reader's table marks for the
// listing (useListing), each shown by its kind.
#ifndef QVT_CLI_FIELD_LISTING_H
#define QVT_CLI_FIELD_LISTING_H

#include <nlohmann/json.hpp>

#include <string>

#include "image_read.h"
#include "text_sink.h"

namespace qvt::cli {

using OrderedJson = nlohmann::ordered_json;

// Every listed field in the table's order, the empty ones (Comment1,
// Comment2) as "", and "Attributes" an empty array: the pairs are for the
// writers below, which give them one at a time.  Every text is escaped to
// valid UTF-8.
OrderedJson listingFieldsJson(const std::string& source, const FileFacts& facts);

// How a listing's JSON is laid out: as OrderedJson::dump(2) lays out an
// object `depth` spaces in (its first line not indented), or in one line, as
// dump() does.
struct JsonLayout {
    bool pretty;
    int depth;
};

// The listing as one JSON object, the pairs as {"name", "value"} objects,
// newest first, then the fields of `after` (the pages of an output).
void writeListingJson(const std::string& source, const FileFacts& facts, const OrderedJson& after, JsonLayout layout,
                      const TextSink& sink);

// One "Key:  value" line per field for a terminal: what the file is (its
// name, encoding and number of planes) first, then the others in the
// table's order but the empty ones, then the pairs indented, one a line.
// Control characters are escaped, so that a value never spans lines.
void writeListingText(const std::string& source, const FileFacts& facts, const TextSink& sink);

}  // namespace qvt::cli

#endif  // QVT_CLI_FIELD_LISTING_H
