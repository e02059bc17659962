#include "MonitorSnapshot.h"

#include "analysis/ChannelLayout.h"
#include "analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

bool SourceSnapshot::hasValue (double reading) noexcept
{
    return std::isfinite (reading) && reading != LoudnessAnalyzer::noValue;
}

std::vector<double> SourceSnapshot::readChannelPeaks (const LoudnessAnalyzer& analyzer)
{
    const auto channels = std::min ((int) analyzer.getNumChannels(), LoudnessAnalyzer::maxPeakChannels);
    const auto readings = analyzer.getReadings();
    return { readings.channelPeakDb.begin(), readings.channelPeakDb.begin() + std::max (0, channels) };
}

std::vector<SourceSnapshot::ChannelPeak> SourceSnapshot::getPublishedPeaks() const
{
    if (channelPeaksDb.size() <= 2)
        return { { "left", readings.peakLeftDb }, { "right", readings.peakRightDb } };

    const auto channels = ChannelLayout::channelsFor ((int) channelPeaksDb.size());
    std::vector<ChannelPeak> peaks;
    for (size_t i = 0; i < channels.size(); ++i)
        peaks.push_back ({ channels[i].name, channelPeaksDb[i] });

    return peaks;
}

std::string formatNumber (double value)
{
    if (std::isnan (value))
        return "NaN";
    if (std::isinf (value))
        return value > 0 ? "+Inf" : "-Inf";
    if (value == 0.0)
        return "0";   // also for -0

    std::array<char, 32> text {};
    const auto [end, error] = std::to_chars (text.data(), text.data() + text.size(), value);
    jassert (error == std::errc());
    return std::string (text.data(), end);
}

std::string formatUtcTime (juce::Time time)
{
    const auto millis = time.toMilliseconds();
    const auto seconds = (std::time_t) (millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    std::tm utc {};
    gmtime_r (&seconds, &utc);

    std::array<char, 40> text {};
    const auto length = std::snprintf (text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                       utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                       utc.tm_hour, utc.tm_min, utc.tm_sec, (int) (millis - (int64_t) seconds * 1000));
    return std::string (text.data(), (size_t) std::max (0, length));
}
