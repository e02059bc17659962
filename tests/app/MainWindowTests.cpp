#include "tests/support/RunningApp.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace halvarin::test;

TEST (Application, OneWindowSingleInstanceAndCloseButtonQuits)
{
    const juce::File binary (HALVARIN_APP_BINARY);
    ASSERT_TRUE (binary.existsAsFile()) << "the application was not built: " HALVARIN_APP_BINARY;

    // A private HOME and TMPDIR, so nothing of this run lands in the user's folders.
    TempDir home ("halvarin_app_test");
    RunningApp::isolateInstanceLock (home / "var_tmp");
    const RunningApp::Options options { .executable = binary,
                                        .environment = { { "HOME", home.getFile().getFullPathName() },
                                                         { "TMPDIR", home.getFile().getFullPathName() } } };

    RunningApp first (options);
    ASSERT_FALSE (first.getScreenBounds().isEmpty()) << "no X display";
    ASSERT_TRUE (first.titledWindows().empty());
    ASSERT_TRUE (first.start()) << first.getOutput();

    auto windows = first.titledWindows (1000);
    ASSERT_EQ (windows.size(), 1u) << "not one window titled Halvarin";
    const auto window = windows.front();
    const auto screen = first.getScreenBounds();
    EXPECT_EQ (window.id, first.getWindowId());
    EXPECT_EQ (window.bounds.getWidth(), 900);
    EXPECT_EQ (window.bounds.getHeight(), 650);
    EXPECT_NEAR (window.bounds.getX(), (screen.getWidth() - 900) / 2, 1) << "not centred";
    EXPECT_NEAR (window.bounds.getY(), (screen.getHeight() - 650) / 2, 1) << "not centred";
    EXPECT_TRUE (first.acceptsCloseRequests (window.id));

    // A second launch hands over to the running copy and ends; the first keeps its one window.
    RunningApp second (options);
    ASSERT_TRUE (second.launch());
    EXPECT_EQ (second.waitForExit (30000), 0) << "the second copy kept running or failed";
    EXPECT_TRUE (first.isRunning());
    windows = first.titledWindows (1000, 5000);
    ASSERT_EQ (windows.size(), 1u);
    EXPECT_EQ (windows.front(), window);

    EXPECT_EQ (first.close(), 0) << "the close button did not end the program";
    EXPECT_TRUE (waitUntil ([&] { return first.titledWindows().empty(); }, 5000));
}
