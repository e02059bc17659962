#pragma once

#include <juce_graphics/juce_graphics.h>

/** A picture of part of a component that changes far less often than the component repaints:
    rendered once at the physical pixel scale it is painted at, then copied on every paint until
    invalidated or painted over another area or at another scale.

    An RGB picture is opaque, so that showing it is a copy rather than a blend: its owner shows
    only the pixels that its render covers with opaque paint. An ARGB one keeps what its render
    leaves translucent and is blended where it is shown, so it suits a picture's edges rather
    than its whole.
    Its owner invalidates it whenever anything the picture shows changes. The image is kept and
    re-used while the size stays. Message thread only.
*/
class CachedLayer
{
public:
    explicit CachedLayer (juce::Image::PixelFormat pictureFormat) noexcept  : format (pictureFormat) {}

    /** Forgets the picture: the next draw renders it afresh. */
    void invalidate() noexcept    { valid = false; }

    /** Draws the picture over area (in the coordinates of the Graphics painted into), first
        rendering it with render (juce::Graphics&) if it is stale. render draws in the same
        coordinates as the caller, onto a black (RGB) or transparent (ARGB) picture clipped to
        area. Returns whether it rendered. */
    template <typename Render>
    bool draw (juce::Graphics& g, juce::Rectangle<int> where, Render&& render)
    {
        const bool stale = prepare (g, where);
        if (stale)
        {
            juce::Graphics picture (image);
            picture.addTransform (toPicture());
            render (picture);
            valid = true;
        }

        drawOnto (g);
        return stale;
    }

    /** Copies the picture as it is to its area in g; nothing when it was never rendered. */
    void drawOnto (juce::Graphics& g) const;

private:
    /** Sizes and clears the image when the picture is stale; whether it is. */
    bool prepare (const juce::Graphics& g, juce::Rectangle<int> newArea);
    juce::AffineTransform toPicture() const noexcept;

    const juce::Image::PixelFormat format;
    juce::Image image;
    juce::Rectangle<int> area;
    float scale = 1.0f;
    bool valid = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CachedLayer)
};
