#include "TestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

// Defined (true) only in test executables that draw real windows.
extern const bool halvarinTestNeedsDisplay __attribute__ ((weak));

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    if (&halvarinTestNeedsDisplay != nullptr && halvarinTestNeedsDisplay)
        halvarin::test::ensureDisplay();
    else if (const char* display = std::getenv ("DISPLAY"); display == nullptr || *display == 0)
        // Without one, JUCE tries display :0, which may be another test's Xvfb: this process
        // would then die with that test. No display at all is what these tests expect.
        ::setenv ("DISPLAY", ":none", 1);

    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
