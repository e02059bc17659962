#include "analysis/LoudnessAnalyzer.h"

#include <gtest/gtest.h>

TEST (LoudnessAnalyzerConcurrency, Placeholder) { LoudnessAnalyzer a; EXPECT_TRUE (a.init (48000, 2)); }
