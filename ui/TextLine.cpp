#include "TextLine.h"

void TextLine::set (const juce::Font& newFont, const juce::String& newText, juce::Rectangle<float> newArea,
                    juce::Justification newJustification, bool useEllipsesIfTooBig)
{
    if (newText == text && newArea == area && newJustification == justification
        && useEllipsesIfTooBig == useEllipses && newFont == font)
        return;

    font = newFont;
    text = newText;
    area = newArea;
    justification = newJustification;
    useEllipses = useEllipsesIfTooBig;

    // As juce::Graphics::drawText arranges its glyphs.
    glyphs.clear();
    glyphs.addCurtailedLineOfText (font, text, 0.0f, 0.0f, area.getWidth(), useEllipses);
    glyphs.justifyGlyphs (0, glyphs.getNumGlyphs(), area.getX(), area.getY(), area.getWidth(), area.getHeight(), justification);
}

void TextLine::draw (const juce::Graphics& g) const
{
    if (text.isNotEmpty() && g.getInternalContext().clipRegionIntersects (area.getSmallestIntegerContainer()))
        glyphs.draw (g);
}
