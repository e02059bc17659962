#include "CachedLayer.h"

#include <cmath>

bool CachedLayer::prepare (const juce::Graphics& g, juce::Rectangle<int> newArea)
{
    const auto newScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (valid && newArea == area && newScale == scale && image.isValid())
        return false;

    area = newArea;
    scale = newScale;

    const auto pixels = (area.toFloat() * scale).getSmallestIntegerContainer().withZeroOrigin();
    if (pixels.isEmpty())
    {
        // Nothing to show; no picture to keep either.
        image = {};
        return false;
    }

    if (image.getBounds() != pixels)
        image = juce::Image (format, pixels.getWidth(), pixels.getHeight(), true, juce::SoftwareImageType());
    else
        image.clear (pixels);

    return true;
}

juce::AffineTransform CachedLayer::toPicture() const noexcept
{
    return juce::AffineTransform::translation ((float) -area.getX(), (float) -area.getY())
        .scaled ((float) image.getWidth() / (float) area.getWidth(), (float) image.getHeight() / (float) area.getHeight());
}

void CachedLayer::drawOnto (juce::Graphics& g) const
{
    if (! image.isValid())
        return;

    // At a scale of 1 this is a whole-pixel translation, which the renderer copies (RGB) or blends
    // (ARGB) pixel for pixel.
    g.drawImageTransformed (image, toPicture().inverted());
}
