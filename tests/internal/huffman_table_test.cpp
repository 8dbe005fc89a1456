// The decoding tables of codec/huffman_table.h against a decoder that reads
// the canonical code one bit at a time: random complete codes of every
// shape up to 15-bit codewords, read through the tables' entries (second
// levels, two literals, whole matches), decode the same random bits to the
// same symbols at the same bit positions; codes that are not complete are
// refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/deflate_format.h"
#include "codec/huffman_table.h"
#include "qvt_deflate_bits.h"

using namespace qvt;
using namespace qvt::huffman;

namespace {

using deflate::kDistanceBase;
using deflate::kDistanceExtra;
using deflate::kLengthBase;
using deflate::kLengthExtra;

// Codeword lengths of a random complete code over `symbols` symbols, `used`
// of them with a codeword: a leaf split in two until there are `used`
// leaves, none deeper than 15.
std::vector<uint8_t> randomCompleteCode(std::mt19937* random, size_t symbols, size_t used) {
    std::vector<uint8_t> depths{0};
    while (depths.size() < used) {
        const size_t leaf = (*random)() % depths.size();
        if (depths[leaf] >= deflate::kMaxCodeBits) continue;
        ++depths[leaf];
        depths.push_back(depths[leaf]);
    }
    std::vector<uint8_t> lengths(symbols, 0);
    std::vector<size_t> order(symbols);
    for (size_t i = 0; i < symbols; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), *random);
    for (size_t i = 0; i < used; ++i) lengths[order[i]] = depths[i];
    return lengths;
}

struct Bits {
    std::vector<uint8_t> bytes;
    unsigned at(uint64_t bit) const { return (bytes[bit / 8] >> (bit % 8)) & 1u; }
    uint64_t word(uint64_t bit) const {
        uint64_t word = 0;
        for (unsigned i = 0; i < 64; ++i) word |= uint64_t{at(bit + i)} << i;
        return word;
    }
    uint32_t value(uint64_t* bit, unsigned count) const {
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i) v |= at((*bit)++) << i;
        return v;
    }
};

// What a decoder read, and the bit it ended at.
struct Event {
    char kind;  // 'l' literal, 'm' match, 'e' end of block, 'r' refused
    uint32_t a = 0, b = 0;
    uint64_t endBit = 0;
    bool operator==(const Event& o) const { return kind == o.kind && a == o.a && b == o.b && endBit == o.endBit; }
};

// The canonical code read one bit at a time, first bit of a codeword first.
struct SlowCode {
    std::vector<uint8_t> lengths;
    std::vector<uint32_t> codes;
    explicit SlowCode(const std::vector<uint8_t>& l) : lengths(l), codes(canonicalCodes(l)) {}
    unsigned decode(const Bits& in, uint64_t* bit) const {
        uint32_t code = 0;
        for (unsigned length = 1; length <= deflate::kMaxCodeBits; ++length) {
            code = code << 1 | in.at((*bit)++);
            for (size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == length && codes[s] == code) return static_cast<unsigned>(s);
        }
        ADD_FAILURE() << "no codeword";
        return 0;
    }
};

std::vector<Event> slowDecode(const SlowCode& lengthCode, const SlowCode& distanceCode, const Bits& in,
                              uint64_t stopBit) {
    std::vector<Event> events;
    uint64_t bit = 0;
    while (bit < stopBit) {
        const unsigned symbol = lengthCode.decode(in, &bit);
        if (symbol < 256) {
            events.push_back({'l', symbol, 0, bit});
            continue;
        }
        if (symbol == 256 || symbol >= deflate::kMaxLengthSymbols) {
            events.push_back({symbol == 256 ? 'e' : 'r', 0, 0, bit});
            break;
        }
        const uint32_t length = kLengthBase[symbol - 257] + in.value(&bit, kLengthExtra[symbol - 257]);
        const unsigned code = distanceCode.decode(in, &bit);
        if (code >= deflate::kMaxDistanceCodes) {
            events.push_back({'r', 0, 0, bit});
            break;
        }
        const uint32_t distance = kDistanceBase[code] + in.value(&bit, kDistanceExtra[code]);
        events.push_back({'m', length, distance, bit});
    }
    return events;
}

uint32_t extraOf(uint64_t bits, uint32_t entry) {
    return static_cast<uint32_t>((bits & ((uint64_t{1} << takeOf(entry)) - 1)) >> codewordBitsOf(entry));
}

// The same bits through the tables, one entry at a time, as the inflater's
// slow loop reads them.
std::vector<Event> tableDecode(const uint32_t* lengthTable, const uint32_t* distanceTable, const Bits& in,
                               uint64_t stopBit) {
    std::vector<Event> events;
    uint64_t bit = 0;
    while (bit < stopBit) {
        const uint64_t bits = in.word(bit);
        const uint32_t entry = lookUp(lengthTable, kLengthTableBits, bits);
        if (entry & kLiteral) {
            if (entry & kTwoLiterals) {
                events.push_back({'l', (entry >> 16) & 0xFF, 0, bit + codewordBitsOf(entry)});
                events.push_back({'l', entry >> 24, 0, bit + takeOf(entry)});
            } else {
                events.push_back({'l', (entry >> 16) & 0xFF, 0, bit + takeOf(entry)});
            }
            bit += takeOf(entry);
            continue;
        }
        if (entry & kExceptional) {
            const bool end = valueOf(entry) == kEndOfBlockValue;
            events.push_back({end ? 'e' : 'r', 0, 0, bit + (end ? takeOf(entry) : 0)});
            break;
        }
        if (entry & kWholeMatch) {
            const uint32_t code = kDistanceOfCode[distanceCodeOf(entry)];
            const uint32_t distance =
                (code >> 4) + static_cast<uint32_t>((bits >> codewordBitsOf(entry)) & ((1u << (code & 15u)) - 1));
            bit += takeOf(entry);
            events.push_back({'m', matchLengthOf(entry), distance, bit});
            continue;
        }
        const uint32_t length = valueOf(entry) + extraOf(bits, entry);
        bit += takeOf(entry);
        const uint64_t after = in.word(bit);
        const uint32_t distance = lookUp(distanceTable, kDistanceTableBits, after);
        if (distance & kExceptional) {
            events.push_back({'r', 0, 0, bit + codewordBitsOf(distance)});
            break;
        }
        bit += takeOf(distance);
        events.push_back({'m', length, valueOf(distance) + extraOf(after, distance), bit});
    }
    return events;
}

// Both decoders stop at the first symbol past `stopBit`, the tables' with
// the second literal of an entry too: the events up to there are compared.
// A refused symbol's end is where its codeword ends in the slow decoder and
// where it starts in the tables' (which stop before it): only its kind counts.
void trim(std::vector<Event>* events, uint64_t stopBit) {
    while (events->size() > 1 && (*events)[events->size() - 2].endBit >= stopBit) events->pop_back();
    if (!events->empty() && events->back().kind == 'r') events->back().endBit = 0;
}

TEST(HuffmanTable, DecodesRandomCompleteCodesAsTheCanonicalCode) {
    std::mt19937 random(20270101);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every size of alphabet, few symbols (short codewords, many pairs
        // and whole matches) to many (deep second levels).
        const size_t lengthSymbols = 257 + random() % 32;
        const size_t used = 2 + random() % (lengthSymbols - 1);
        std::vector<uint8_t> lengths = randomCompleteCode(&random, lengthSymbols, used);
        // A complete code has two codewords or more.
        const size_t distanceSymbols = 2 + random() % 31;
        const std::vector<uint8_t> distanceLengths =
            randomCompleteCode(&random, distanceSymbols, 2 + random() % (distanceSymbols - 1));
        std::vector<uint32_t> lengthTable(kLengthTableEntries), distanceTable(kDistanceTableEntries);
        BuildScratch scratch;
        ASSERT_TRUE(buildLengthTable(lengths.data(), static_cast<unsigned>(lengths.size()), true, lengthTable.data(),
                                     &scratch));
        ASSERT_TRUE(buildDistanceTable(distanceLengths.data(), static_cast<unsigned>(distanceLengths.size()),
                                       distanceTable.data(), &scratch));
        addWholeMatches(lengthTable.data(), distanceTable.data());

        // The end of block is left out of the codes that decode on (it ends
        // the reading), and refused symbols stop both decoders alike.
        Bits in;
        in.bytes.resize(4096);
        for (uint8_t& byte : in.bytes) byte = static_cast<uint8_t>(random());
        const uint64_t stopBit = (in.bytes.size() - 16) * 8;
        std::vector<Event> slow = slowDecode(SlowCode(lengths), SlowCode(distanceLengths), in, stopBit);
        std::vector<Event> fast = tableDecode(lengthTable.data(), distanceTable.data(), in, stopBit);
        trim(&slow, stopBit);
        trim(&fast, stopBit);
        ASSERT_FALSE(slow.empty());
        ASSERT_EQ(fast.size(), slow.size());
        for (size_t i = 0; i < slow.size(); ++i) {
            ASSERT_TRUE(fast[i] == slow[i]) << "event " << i << ": " << fast[i].kind << " " << fast[i].a << " "
                                            << fast[i].b << " at " << fast[i].endBit << ", not " << slow[i].kind << " "
                                            << slow[i].a << " " << slow[i].b << " at " << slow[i].endBit;
        }
    }
}

TEST(HuffmanTable, RefusesCodesThatAreNotComplete) {
    const struct {
        std::string what;
        std::vector<uint8_t> lengths;
    } cases[] = {
        {"empty", std::vector<uint8_t>(19, 0)},
        {"one codeword", {1, 0, 0, 0}},
        {"incomplete", {1, 2, 0, 0}},
        {"over-subscribed", {1, 1, 1, 0}},
        {"over-subscribed by long codewords", {1, 2, 3, 4, 5, 6, 7, 7, 7}},
        {"complete", {1, 2, 3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> lengths = c.lengths;
        lengths.resize(deflate::kCodeLengthSymbols, 0);
        std::vector<uint32_t> table(kCodeLengthTableEntries);
        BuildScratch scratch;
        EXPECT_EQ(buildCodeLengthTable(lengths.data(), table.data(), &scratch), c.what == "complete");
    }
}

}  // namespace
