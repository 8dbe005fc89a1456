// Reads one QVT image file with the installed reader, linking qvt::reader
// alone and passing no allocator, and prints what it holds, one "name value"
// line each: nx, ny, nz, nf, isFloat, imageType, date, time, the three scales
// with their units and labels, the smallest, largest and summed pixel, the
// attribute count.
//
//   qvt_info FILE      exit status 0, or the reader's result code and the
//                      reader's own text of the failure
#include <qvt/reader.h>
#include <qvt/vocabulary.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qvt_info FILE\n");
        return 64;
    }
    qvt::ImageRecord record{};
    qvt::AttributeList list{};
    const qvt::ReadResult result = qvt::readImageFile(argv[1], &record, &list);
    if (result != qvt::readOk) {
        const qvt::FailureText* text = qvt::failureText(qvt::failureOf(result, qvt::causeNone));
        std::fprintf(stderr, "qvt_info: %s: %s (%s)\n", argv[1], text->summary, text->mnemonic);
        qvt::releaseImagePixels(&record);
        qvt::freeAttributeList(&list);
        return static_cast<int>(result);
    }
    const long long count = static_cast<long long>(record.nx) * record.lineCount;
    double low = 0, high = 0, sum = 0;
    for (long long i = 0; i < count; ++i) {
        const double value = record.isFloat ? record.floatPixels[i] : record.wordPixels[i];
        if (i == 0 || value < low) low = value;
        if (i == 0 || value > high) high = value;
        sum += value;
    }
    int attributes = 0;
    for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next) ++attributes;

    std::printf("nx %d\nny %d\nnz %d\nnf %d\nisFloat %d\nimageType %d\n", record.nx, record.ny, record.nz, record.nf,
                record.isFloat, record.imageType);
    std::printf("date %s\ntime %s\n", record.date, record.time);
    const struct {
        const char* name;
        const qvt::AxisScale& scale;
    } scales[] = {{"X", record.scaleX}, {"Y", record.scaleY}, {"I", record.scaleI}};
    for (const auto& axis : scales)
        std::printf("scale%s %.9g %.9g\nunit%s %s\nlabel%s %s\n", axis.name, axis.scale.factor, axis.scale.offset,
                    axis.name, axis.scale.unit, axis.name, axis.scale.label);
    std::printf("min %.9g\nmax %.9g\nsum %.17g\nattributes %d\n", low, high, sum, attributes);
    qvt::releaseImagePixels(&record);
    qvt::freeAttributeList(&list);
    return 0;
}
