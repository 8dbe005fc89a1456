// Reads a file made by the writer and keeps what the reader hands back, so a
// test can look at it and everything is released when the test ends.
#ifndef QVT_TESTS_READER_READ_HELPERS_H
#define QVT_TESTS_READER_READ_HELPERS_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <qvt/reader.h>
#include "counting_host.h"
#include "qvt_writer.h"

struct ReadOutcome {
    ReadOutcome() = default;
    ReadOutcome(const ReadOutcome&) = delete;
    ReadOutcome& operator=(const ReadOutcome&) = delete;
    ~ReadOutcome() {
        qvt::releaseImagePixels(&record);
        qvt::freeAttributeList(&list);
    }
    qvt::ReadResult result = qvt::readOk;
    qvt::ReadCause cause = qvt::causeNone;  // the report beside the result
    qvt::ImageRecord record{};
    qvt::AttributeList list{};
    long endPosition = -1;  // where the stream stood when the reader returned

    // The pairs from the head of the list: the last block of the file first.
    std::vector<std::pair<std::string, std::string>> pairs() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const qvt::AttributeNode* node = list.head; node != nullptr; node = node->next)
            out.emplace_back(node->name, node->value);
        return out;
    }
};

// An unnamed temporary file holding `bytes`, positioned at its start; the
// caller closes it.
inline FILE* temporaryFileOf(const Bytes& bytes) {
    FILE* file = unnamedTemporaryFile();
    if (file == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::rewind(file);
    return file;
}

// Reads `bytes` as a whole file, through an unnamed temporary file.
inline void readBytes(const Bytes& bytes, ReadOutcome* outcome) {
    FILE* file = temporaryFileOf(bytes);
    qvt::ReadReport report{};
    outcome->result = qvt::readImageStream(file, countingOptions(), &outcome->record, &outcome->list, &report);
    outcome->cause = report.cause;
    outcome->endPosition = std::ftell(file);
    std::fclose(file);
}

// The peak of live bytes of one read of `bytes` with `options` (which should
// count, as countingOptions() do), as the counting allocator records it.
struct ReadPeak {
    qvt::ReadResult result = qvt::readOk;
    size_t peakBytes = 0;
    size_t pixelBufferBytes = 0;  // as the record declares it; 0 without a buffer
    size_t liveBytesAfter = 0;    // once the record and the list are released
};

inline ReadPeak readPeak(const Bytes& bytes, const qvt::ReadOptions& options = countingOptions()) {
    ReadPeak peak;
    resetAllocationCounts();
    {
        ReadOutcome outcome;
        FILE* file = temporaryFileOf(bytes);
        outcome.result = qvt::readImageStream(file, options, &outcome.record, &outcome.list, nullptr);
        std::fclose(file);
        peak.result = outcome.result;
        const qvt::ImageRecord& record = outcome.record;
        if (record.floatPixels != nullptr || record.wordPixels != nullptr) {
            const size_t pixels = size_t(record.nx) * size_t(record.lineCount);
            peak.pixelBufferBytes = (pixels > 0 ? pixels : 1) * (record.isFloat ? 4 : 2);
        }
        peak.peakBytes = allocationCounts().peakBytes;
    }
    peak.liveBytesAfter = allocationCounts().liveBytes;
    return peak;
}

// The pixels of a read as doubles, decoded straight into memory of the
// test's own, as a host's matrix would be (zero-filled, of the size asked).
struct DoublesOutcome {
    qvt::ReadResult result = qvt::readOk;
    qvt::ReadCause cause = qvt::causeNone;
    std::vector<double> pixels;
    size_t asked = 0;  // bytes providePixels was asked for; 0: not called
};

inline void* provideDoubles(void* context, std::size_t bytes) {
    DoublesOutcome& outcome = *static_cast<DoublesOutcome*>(context);
    outcome.asked = bytes;
    outcome.pixels.assign(bytes / sizeof(double), 0.0);
    return outcome.pixels.data();
}

// Reads `bytes` as readBytes does, with `options` (whose providePixels and
// pixelsAsDoubles are set here), the pixels as doubles.
inline void readBytesAsDoubles(const Bytes& bytes, qvt::ReadOptions options, DoublesOutcome* outcome) {
    FILE* file = temporaryFileOf(bytes);
    options.pixelsAsDoubles = true;
    options.providePixels = provideDoubles;
    options.provideContext = outcome;
    qvt::ReadReport report{};
    qvt::ImageRecord record{};
    qvt::AttributeList list{};
    outcome->result = qvt::readImageStream(file, options, &record, &list, &report);
    outcome->cause = report.cause;
    qvt::releaseImagePixels(&record);
    qvt::freeAttributeList(&list);
    std::fclose(file);
}

// The record's pixels widened to doubles, as a host would widen them.
inline std::vector<double> widenedPixels(const qvt::ImageRecord& record, size_t count) {
    std::vector<double> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] =
            record.isFloat ? static_cast<double>(record.floatPixels[i]) : static_cast<double>(record.wordPixels[i]);
    return out;
}

#endif  // QVT_TESTS_READER_READ_HELPERS_H
