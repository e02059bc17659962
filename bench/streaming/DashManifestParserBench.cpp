// Parse time of a 5 MiB SegmentTimeline manifest (a DVR window of explicit S entries, the size a
// live presentation re-reads at every refresh), against JUCE's XmlDocument reading the same text
// in the same run: that parse alone was the floor of the former manifest road (its shape check
// and the walk over the tree came on top: 178 ms CPU in all where XmlDocument took 113 ms, on
// this machine before the change).
// "vsXmlDocument" is the parser's time over XmlDocument's.
#include "streaming/DashManifestParser.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

namespace
{
    juce::String makeManifest (bool live)
    {
        constexpr int targetBytes = 5 << 20;
        juce::MemoryOutputStream out;
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"" << (live ? "dynamic" : "static") << "\" availabilityStartTime=\"2024-01-01T00:00:00Z\""
               " minimumUpdatePeriod=\"PT2S\" suggestedPresentationDelay=\"PT6S\" timeShiftBufferDepth=\"PT24H\">\n"
               " <Period id=\"p0\" start=\"PT0S\">\n";
        for (const auto* kind : { "video", "audio" })
        {
            const bool audio = juce::String (kind) == "audio";
            out << "  <AdaptationSet mimeType=\"" << kind << "/mp4\" segmentAlignment=\"true\">\n"
                << "   <Representation id=\"" << kind << "1\" bandwidth=\"" << (audio ? 128000 : 3000000) << "\" codecs=\"" << (audio ? "mp4a.40.2" : "avc1.64001f") << "\"/>\n"
                << "   <SegmentTemplate timescale=\"48000\" initialization=\"$RepresentationID$/init.mp4\" media=\"$RepresentationID$/$Time$.m4s\">\n"
                << "    <SegmentTimeline>\n";
            int64_t t = 86400ll * 48000 * 365 * 54;
            const int half = targetBytes / 2;
            for (int i = 0; out.getDataSize() < (size_t) (audio ? targetBytes : half); ++i)
            {
                const int d = 96000 + ((i % 3) - 1) * 1024;
                out << "     <S t=\"" << juce::String (t) << "\" d=\"" << d << "\"/>\n";
                t += d;
            }
            out << "    </SegmentTimeline>\n   </SegmentTemplate>\n  </AdaptationSet>\n";
        }
        out << " </Period>\n</MPD>\n";
        return out.toString();
    }

    const juce::String& dvrManifest (bool live)
    {
        static const juce::String liveText = makeManifest (true), staticText = makeManifest (false);
        return live ? liveText : staticText;
    }

    double xmlDocumentSeconds = 0.0;

    double cpuSecondsPerIteration (benchmark::State& state, std::clock_t started)
    {
        return (double) (std::clock() - started) / CLOCKS_PER_SEC / (double) std::max<int64_t> (1, (int64_t) state.iterations());
    }

    void xmlDocument (benchmark::State& state)
    {
        const auto& text = dvrManifest (true);
        const auto started = std::clock();
        for (auto _ : state)
            benchmark::DoNotOptimize (juce::XmlDocument::parse (text));
        xmlDocumentSeconds = cpuSecondsPerIteration (state, started);
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.getNumBytesAsUTF8());
    }

    void parse (benchmark::State& state, bool live)
    {
        const auto& text = dvrManifest (live);
        const auto started = std::clock();
        for (auto _ : state)
        {
            DashManifestParser::SegmentInfo info;
            const auto failure = DashManifestParser::parse (text, "http://127.0.0.1/live/manifest.mpd", info, 1704067200000);
            if (failure != DashManifestParser::Failure::none || info.segmentUrls.empty())
                state.SkipWithError ("no segments");
            benchmark::DoNotOptimize (info);
        }
        if (xmlDocumentSeconds > 0.0)
            state.counters["vsXmlDocument"] = cpuSecondsPerIteration (state, started) / xmlDocumentSeconds;
        state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.getNumBytesAsUTF8());
    }

    // Live: the window near the edge is listed. Static: every one of the ~75000 entries is.
    void parseLive (benchmark::State& state)    { parse (state, true); }
    void parseStatic (benchmark::State& state)  { parse (state, false); }
}

BENCHMARK (xmlDocument)->Unit (benchmark::kMillisecond);
BENCHMARK (parseLive)->Unit (benchmark::kMillisecond);
BENCHMARK (parseStatic)->Unit (benchmark::kMillisecond);
