// libFuzzer target: manifest text in, parse out. No network, a fixed clock.

#include "streaming/DashStreamDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) DashStreamDecoder::maxManifestBytes)
        return 0;

    const auto text = juce::String::createStringFromData (data, (int) size);
    DashStreamDecoder::SegmentInfo info;
    juce::String failure;

    if (DashStreamDecoder::parseMPD (text, "http://127.0.0.1:8080/live/manifest.mpd", info, failure, 1704067200000))
    {
        // Whatever a manifest asks for, the parse stays within its bounds.
        if (info.segmentUrls.size() > DashStreamDecoder::maxSegmentUrls)
            __builtin_trap();
    }
    else if (failure.isEmpty())
    {
        __builtin_trap();
    }
    return 0;
}
