#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Defined (true) only in test executables that draw real windows.
extern const bool halvarinTestNeedsDisplay __attribute__ ((weak));

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    if (&halvarinTestNeedsDisplay != nullptr && halvarinTestNeedsDisplay)
        halvarin::test::ensureDisplay();

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
