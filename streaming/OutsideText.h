#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/** Text from bytes this program does not control: arguments, manifests, a helper's output.

    JUCE's own UTF-8 check lets through overlong forms, surrogates and code points past
    U+10FFFF, and a juce::String built from such bytes later writes past its buffer when cut.
    Only the well-formed bytes of RFC 3629 are handed on as they are.
*/
namespace OutsideText
{
    /** True when every byte belongs to a well-formed UTF-8 sequence (shortest form, no
        surrogate, nothing above U+10FFFF). A NUL byte counts as text. */
    bool isUtf8 (const char* bytes, size_t size) noexcept;

    /** The bytes as text: a leading byte-order mark is skipped, each ill-formed sequence
        becomes U+FFFD, and the text ends at the first NUL byte. */
    juce::String fromBytes (const void* data, size_t size);

    inline constexpr int maxBriefCharacters = 200;

    /** A failure text fit for a strip, a health line and a log: the last line of text that is not
        blank, trimmed, cut to maxCharacters (the cut marked with an ellipsis). A helper that
        prints pages before it fails gives its last word, not the pages. */
    juce::String brief (const juce::String& text, int maxCharacters = maxBriefCharacters);
}
