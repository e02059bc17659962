// libFuzzer target: manifest text in, parse out. No network, a fixed clock. Each input is read
// as a remote manifest and as a local one (the rules on where their URLs may lead differ).

#include "streaming/DashManifestParser.h"
#include "streaming/OutsideText.h"

#include <cstddef>
#include <cstdint>

namespace
{
    void parseAs (const juce::String& text, const juce::String& mpdUrl, bool remote)
    {
        DashManifestParser::SegmentInfo info;
        const auto failure = DashManifestParser::parse (text, mpdUrl, info, 1704067200000);

        if (failure == DashManifestParser::Failure::none)
        {
            // Whatever a manifest asks for, the parse stays within its bounds...
            if (info.segmentUrls.size() > DashManifestParser::maxSegmentUrls || info.segmentIds.size() != info.segmentUrls.size())
                __builtin_trap();

            // ...and a remote one leads only to the network.
            if (remote)
                for (auto& url : info.segmentUrls)
                    if (! url.startsWithIgnoreCase ("http://") && ! url.startsWithIgnoreCase ("https://"))
                        __builtin_trap();
        }
        else if (failure == DashManifestParser::Failure::downloadFailed
                 || juce::String (DashManifestParser::getFailureText (failure)).isEmpty())
        {
            __builtin_trap();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) DashManifestParser::maxManifestBytes)
        return 0;

    const auto text = OutsideText::fromBytes (data, size);
    parseAs (text, "http://127.0.0.1:8080/live/manifest.mpd", true);
    parseAs (text, "file:///tmp/live/manifest.mpd", false);
    return 0;
}
