// A test fixture that holds a compiler instance over a counting host: made
// before each test, destroyed after it, and the host must then have every
// allocation back.
#pragma once

#include <gtest/gtest.h>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"

namespace gputest {

template <class Base = ::testing::Test>
class CompilerFixture : public Base {
protected:
    void SetUp() override {
        desc_ = hostDescriptor(host_);
        instance_ = zel::compilerCreate(&desc_, &token_, 0x10001);
        ASSERT_NE(instance_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(zel::compilerDestroy(instance_), zel::COMPILE_RESULT_OK);
        EXPECT_TRUE(host_.balanced());
    }

    CountingHost host_;
    zel::CompilerHostDesc desc_{};
    static constexpr int token_ = 0;
    zel::CompilerInstance* instance_ = nullptr;
};

}  // namespace gputest
