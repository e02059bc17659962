#pragma once

#include <juce_graphics/juce_graphics.h>

/** One line of text laid out as juce::Graphics::drawText lays it out, and kept: drawing it again
    draws the same glyphs without laying them out again, and without JUCE's shared cache of
    laid-out texts, which the texts of many strips repainting at once would overflow.

    Where it goes is set apart from what it says, so that a text that changes on every paint
    is laid out only when it does change. Message thread only.
*/
class TextLine
{
public:
    TextLine() = default;

    /** Where and how the text is drawn: what drawText (text, area, justification,
        useEllipsesIfTooBig) with this font would do. */
    void setPlace (const juce::Font& font, juce::Rectangle<float> area, juce::Justification justification, bool useEllipsesIfTooBig);

    /** The text; laid out again only when it differs from the last one. */
    void setText (const juce::String& newText);

    /** Draws the glyphs in g's present colour. */
    void draw (const juce::Graphics& g) const;

private:
    void layOut();

    juce::Font font;
    juce::Rectangle<float> area;
    juce::Justification justification { juce::Justification::left };
    bool useEllipses = false;
    juce::String text;
    juce::GlyphArrangement glyphs;

    JUCE_LEAK_DETECTOR (TextLine)
};
