#include "OutsideText.h"

#include <algorithm>
#include <string>

namespace
{
    /** Length of the well-formed sequence at bytes[0], or 0 when it is ill-formed (Unicode's table 3-7). */
    size_t sequenceLength (const unsigned char* bytes, size_t available) noexcept
    {
        const auto lead = bytes[0];
        if (lead < 0x80)
            return 1;

        size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;   // the second byte's range
        if (lead >= 0xc2 && lead <= 0xdf)       { length = 2; }
        else if (lead == 0xe0)                  { length = 3; low = 0xa0; }
        else if (lead >= 0xe1 && lead <= 0xec)  { length = 3; }
        else if (lead == 0xed)                  { length = 3; high = 0x9f; }
        else if (lead >= 0xee && lead <= 0xef)  { length = 3; }
        else if (lead == 0xf0)                  { length = 4; low = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3)  { length = 4; }
        else if (lead == 0xf4)                  { length = 4; high = 0x8f; }
        else
            return 0;

        if (available < length || bytes[1] < low || bytes[1] > high)
            return 0;
        for (size_t i = 2; i < length; ++i)
            if ((bytes[i] & 0xc0) != 0x80)
                return 0;
        return length;
    }
}

namespace OutsideText
{
    bool isUtf8 (const char* bytes, size_t size) noexcept
    {
        const auto* data = reinterpret_cast<const unsigned char*> (bytes);
        for (size_t at = 0; at < size;)
        {
            const auto length = sequenceLength (data + at, size - at);
            if (length == 0)
                return false;
            at += length;
        }
        return true;
    }

    juce::String fromBytes (const void* data, size_t size)
    {
        if (data == nullptr || size == 0)
            return {};

        const auto* bytes = static_cast<const unsigned char*> (data);
        size_t at = 0;
        if (size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf)
            at = 3;

        std::string clean;
        clean.reserve (size - at);
        while (at < size && bytes[at] != 0)
        {
            if (const auto length = sequenceLength (bytes + at, size - at); length > 0)
            {
                clean.append (reinterpret_cast<const char*> (bytes + at), length);
                at += length;
            }
            else
            {
                clean += "\xef\xbf\xbd";
                ++at;
            }
        }
        return juce::String::fromUTF8 (clean.data(), (int) clean.size());
    }

juce::String brief (const juce::String& text, int maxCharacters)
{
    auto lines = juce::StringArray::fromLines (text);
    juce::String last;
    for (int i = lines.size(); --i >= 0;)
    {
        if (lines[i].trim().isNotEmpty())
        {
            last = lines[i].trim();
            break;
        }
    }

    if (last.length() <= maxCharacters)
        return last;
    return last.substring (0, std::max (0, maxCharacters - 1)).trimEnd() + juce::String::charToString ((juce::juce_wchar) 0x2026);
}
}
