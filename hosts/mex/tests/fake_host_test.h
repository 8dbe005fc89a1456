// The fixture every test over the fake host starts from: a fresh host, and
// afterwards no fault of the host's rules and no call of it from any thread
// but the reading one.
#ifndef QVT_MEX_TESTS_FAKE_HOST_TEST_H
#define QVT_MEX_TESTS_FAKE_HOST_TEST_H

#include <gtest/gtest.h>

#include "fake_host.h"

class FakeHostTest : public testing::Test {
  protected:
    void SetUp() override { fakehost::reset(); }
    void TearDown() override {
        const fakehost::Journal& journal = fakehost::journal();
        EXPECT_TRUE(journal.faults.empty()) << journal.faults.front();
        EXPECT_EQ(fakehost::offThreadCalls(), 0u);
        fakehost::reset();
    }
};

#endif  // QVT_MEX_TESTS_FAKE_HOST_TEST_H
