#pragma once

#include "MonitorSnapshot.h"

#include <string>

/** Renders a snapshot in the Prometheus text exposition format, version 0.0.4.

    Every series carries source (the 1-based number) and name. A reading that has no value
    yet (the -70 mark) is left out rather than exported as a level: -70 is not a measurement,
    and a gap keeps averages and target alerts from reading it as one.
*/
namespace PrometheusExposition
{
    /** The Content-Type /metrics is served with. */
    inline constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

    std::string render (const MonitorSnapshot& snapshot);

    /** A label value as the format requires it: backslash, double quote and line feed escaped. */
    std::string escapeLabelValue (const juce::String& value);
}
