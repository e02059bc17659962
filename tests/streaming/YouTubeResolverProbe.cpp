// Runs the resolver from its own folder, so that tests can place a stand-in yt-dlp beside it.
//   YouTubeResolverProbe path | available | resolve <url>
#include "streaming/YouTubeResolver.h"

#include <cstdio>

int main (int argc, char** argv)
{
    const juce::String mode = argc > 1 ? argv[1] : "";
    if (mode == "path")
        std::printf ("PATH=%s\n", YouTubeResolver::getYtDlpPath().toRawUTF8());
    else if (mode == "available")
        std::printf ("AVAILABLE=%d\n", YouTubeResolver::isAvailable() ? 1 : 0);
    else if (mode == "resolve" && argc > 2)
    {
        juce::String error = "<untouched>";
        const auto url = YouTubeResolver::resolve (juce::CharPointer_UTF8 (argv[2]), error);
        std::printf ("URL=%s\nERROR=%s\n", url.toRawUTF8(), error.toRawUTF8());
    }
    else
        return 2;
    return 0;
}
