#include "LoudnessTarget.h"

namespace LoudnessTargets
{
namespace
{
    /** A decimal number and nothing else: getDoubleValue reads "1x" as 1 and "" as 0. */
    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();
        if (trimmed.isEmpty() || ! trimmed.containsOnly ("+-.0123456789")
            || trimmed.lastIndexOfAnyOf ("+-") > 0 || trimmed.indexOf (".") != trimmed.lastIndexOf (".")
            || ! trimmed.containsAnyOf ("0123456789"))
            return std::nullopt;

        const auto value = trimmed.getDoubleValue();
        return std::isfinite (value) ? std::optional (value) : std::nullopt;
    }
}

LoudnessTarget fromPreset (const Preset& preset)
{
    return { preset.id, preset.targetLufs, preset.toleranceLu, preset.maxTruePeakDbtp, preset.maxShortTermLufs };
}

std::optional<LoudnessTarget> findPreset (const juce::String& id)
{
    for (const auto& preset : presets)
        if (id == preset.id)
            return fromPreset (preset);

    return std::nullopt;
}

juce::String presetIds()
{
    juce::StringArray ids;
    for (const auto& preset : presets)
        ids.add (preset.id);
    return ids.joinIntoString (", ");
}

bool parse (const juce::String& text, std::optional<LoudnessTarget>& target, juce::String& error)
{
    if (text == "none")
    {
        target.reset();
        return true;
    }

    if (auto preset = findPreset (text))
    {
        target = std::move (preset);
        return true;
    }

    const auto fail = [&] (const juce::String& why)
    {
        error = "bad target '" + text + "': " + why;
        return false;
    };

    // A word is meant as a preset's id; a custom target starts as its number does.
    if (text.isEmpty() || ! juce::String ("+-.0123456789").containsChar (text[0]))
        return fail ("not a preset (" + presetIds() + "), none, or LUFS[:TOLERANCE[:MAX_TP]]");

    const auto parts = juce::StringArray::fromTokens (text, ":", "");
    if (parts.size() > 3)
        return fail ("at most LUFS:TOLERANCE:MAX_TP");

    LoudnessTarget custom;
    custom.id = text;

    const auto lufs = parseNumber (parts[0]);
    if (! lufs)
        return fail ("'" + parts[0] + "' is not a number of LUFS");
    if (*lufs < lowestLufs || *lufs > highestLufs)
        return fail ("the loudness must be from " + juce::String (lowestLufs) + " to " + juce::String (highestLufs) + " LUFS");
    custom.targetLufs = *lufs;

    custom.toleranceLu = defaultToleranceLu;
    if (parts.size() > 1)
    {
        const auto tolerance = parseNumber (parts[1]);
        if (! tolerance)
            return fail ("'" + parts[1] + "' is not a tolerance in LU");
        if (*tolerance <= 0.0 || *tolerance > maxToleranceLu)
            return fail ("the tolerance must be above 0 and at most " + juce::String (maxToleranceLu) + " LU");
        custom.toleranceLu = *tolerance;
    }

    custom.maxTruePeakDbtp = defaultMaxTruePeakDbtp;
    if (parts.size() > 2)
    {
        const auto peak = parseNumber (parts[2]);
        if (! peak)
            return fail ("'" + parts[2] + "' is not a true-peak limit in dBTP");
        if (*peak < lowestLufs || *peak > 6.0)
            return fail ("the true-peak limit must be from " + juce::String (lowestLufs) + " to 6 dBTP");
        custom.maxTruePeakDbtp = *peak;
    }

    target = std::move (custom);
    return true;
}
}
