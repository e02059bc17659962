#include "MainWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class HalvarinApplication final : public juce::JUCEApplication
{
public:
    HalvarinApplication() = default;
    ~HalvarinApplication() override { mainWindow = nullptr; }

    const juce::String getApplicationName() override       { return "Halvarin"; }
    const juce::String getApplicationVersion() override    { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override             { return false; }

    void initialise (const juce::String&) override
    {
        // The old window, if any, goes only after the new one is stored.
        auto previous = std::exchange (mainWindow, std::make_unique<MainWindow> (getApplicationName()));
        previous.reset();
    }

    void shutdown() override                               { mainWindow = nullptr; }
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override                    { quit(); }

private:
    std::unique_ptr<MainWindow> mainWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HalvarinApplication)
};

START_JUCE_APPLICATION (HalvarinApplication)
