#include "TextLine.h"

void TextLine::setPlace (const juce::Font& newFont, juce::Rectangle<float> newArea,
                         juce::Justification newJustification, bool useEllipsesIfTooBig)
{
    font = newFont;
    area = newArea;
    justification = newJustification;
    useEllipses = useEllipsesIfTooBig;
    layOut();
}

void TextLine::setText (const juce::String& newText)
{
    if (newText == text)
        return;

    text = newText;
    layOut();
}

void TextLine::layOut()
{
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
