// The module reading a file of each encoding with blocks of many tags, with
// the host's k-th mxCalloc failing, for every k and both ways a host fails (a
// null result, or an exception as Octave raises): the call ends with the
// structure or with one error line, and every block and array is released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "robustness_files.h"

using namespace qvt;

namespace {

using fakehost::FailureMode;
using fakehost::journal;

class GatewayAllocationFailure : public testing::TestWithParam<RobustnessFile> {
  protected:
    void SetUp() override { fakehost::reset(); }
    void TearDown() override { fakehost::reset(); }

    // One call of readqvk on the file; the output, if any, is checked and
    // destroyed.  Returns whether a structure came back.
    bool callOnce(const std::string& path, size_t pixels) {
        mxArray* outputs[1] = {nullptr};
        mxArray* name = fakehost::makeText(path);
        const mxArray* inputs[1] = {name};
        mexFunction(1, outputs, 1, inputs);
        mxDestroyArray(name);
        if (outputs[0] == nullptr) {
            EXPECT_EQ(journal().printed.size(), 1u);
            EXPECT_EQ(
                journal().printed.empty() ? std::string::npos : journal().printed[0].rfind("ReadQVT (lib) error", 0),
                0u);
        } else {
            EXPECT_TRUE(journal().printed.empty());
            const mxArray* data = fakehost::field(outputs[0], "Data");
            EXPECT_TRUE(data != nullptr && data->values.size() == pixels);
        }
        EXPECT_TRUE(journal().faults.empty()) << journal().faults.front();
        EXPECT_EQ(fakehost::offThreadCalls(), 0u);
        EXPECT_EQ(journal().liveBlocks, 0u);
        EXPECT_EQ(journal().callocs, journal().frees);
        EXPECT_EQ(journal().unknownFrees, 0u);
        const bool structure = outputs[0] != nullptr;
        mxDestroyArray(outputs[0]);
        EXPECT_EQ(fakehost::liveArrays(), 0u);
        return structure;
    }
};

TEST_P(GatewayAllocationFailure, EveryFailingAllocationLeavesNothingBehind) {
    const RobustnessFile& file = GetParam();
    TempFile temp(file.bytes);
    const size_t pixels = file.pixelCount;
    ASSERT_TRUE(callOnce(temp.path, pixels));
    const uint64_t allocations = journal().callocCalls;
    // The name, the pixels, a payload per block with one, the list's storage
    // and the text.
    ASSERT_GE(allocations, 2u + 8 + 1 + 1);
    for (FailureMode mode : {FailureMode::nullResult, FailureMode::throws}) {
        for (uint64_t k = 1; k <= allocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + (mode == FailureMode::throws ? " throws" : " null"));
            fakehost::reset();
            fakehost::failCalloc(k, mode);
            callOnce(temp.path, pixels);
            if (testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachEncoding, GatewayAllocationFailure, testing::ValuesIn(robustnessFiles()),
                         [](const testing::TestParamInfo<RobustnessFile>& info) { return info.param.name; });

}  // namespace
