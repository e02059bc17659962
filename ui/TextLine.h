#pragma once

#include <juce_graphics/juce_graphics.h>

/** One line of text laid out as juce::Graphics::drawText lays it out, and kept: drawing it again
    draws the same glyphs without laying them out again, and without JUCE's shared cache of
    laid-out texts, which the texts of many strips repainting at once would overflow.

    Message thread only.
*/
class TextLine
{
public:
    TextLine() = default;

    /** What drawText (text, area, justification, useEllipsesIfTooBig) with this font would draw;
        laid out again only when one of them differs from the last call's. */
    void set (const juce::Font& font, const juce::String& text, juce::Rectangle<float> area,
              juce::Justification justification, bool useEllipsesIfTooBig);

    /** Draws the glyphs in g's present colour. */
    void draw (const juce::Graphics& g) const;

private:
    juce::Font font;
    juce::String text;
    juce::Rectangle<float> area;
    juce::Justification justification { juce::Justification::left };
    bool useEllipses = false;
    juce::GlyphArrangement glyphs;

    JUCE_LEAK_DETECTOR (TextLine)
};
