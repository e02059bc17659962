#include "analysis/LoudnessAnalyzer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

TEST (LoudnessAnalyzer, SineAtMinus23ReadsMinus23)
{
    LoudnessAnalyzer a;
    ASSERT_TRUE (a.init (48000, 2));
    const auto signal = halvarin::test::sine (-23.0, 20.0);
    for (size_t i = 0; i < signal.size() / 2; i += 4800)
        a.process (signal.data() + i * 2, 4800);
    EXPECT_NEAR (a.integratedLufs.load(), -23.0, 0.1);
}
