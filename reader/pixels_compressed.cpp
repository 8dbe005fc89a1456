#include "pixels_compressed.h"

// The zlib reader comes next; until then compressed files are refused as
// data this build cannot decode.
ReadResult readCompressedPixels(FILE*, ImageRecord*) { return readInvalidData; }
