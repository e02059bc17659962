#include "MainWindow.h"

#include "ui/MainGridComponent.h"

MainWindow::MainWindow (const juce::String& name, MainGridComponent::InitialSources addInitialSources)
    : DocumentWindow (name, juce::Colour (backgroundArgb), DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new MainGridComponent (std::move (addInitialSources)), true);
    setResizable (true, true);
    centreWithSize (initialWidth, initialHeight);
    setVisible (true);
}

void MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}
