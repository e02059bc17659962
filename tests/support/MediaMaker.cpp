#include "MediaMaker.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace halvarin::test
{
juce::String toneExpressionAt (double dbfs)
{
    return juce::String (std::pow (10.0, dbfs / 20.0), 10) + "*sin(2*PI*1000*t)";
}

bool ffmpeg (const juce::StringArray& arguments, int timeoutMs)
{
    juce::StringArray command { "ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error" };
    command.addArray (arguments);
    juce::String output;
    const int exitCode = run (command, timeoutMs, &output);
    if (exitCode != 0)
        std::fprintf (stderr, "ffmpeg failed (%d): %s\n", exitCode, output.toRawUTF8());
    return exitCode == 0;
}

juce::String probedSampleFormat (const juce::File& file)
{
    juce::String output;
    run ({ "ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=sample_fmt",
           "-of", "default=nw=1:nk=1", file.getFullPathName() }, 30000, &output);
    return juce::StringArray::fromLines (output.trim())[0].trim();
}

bool measureWithFfmpeg (const juce::String& input, Reference& reference, const juce::StringArray& inputOptions)
{
    juce::StringArray command { "ffmpeg", "-hide_banner", "-nostdin", "-nostats" };
    command.addArray (inputOptions);
    command.addArray ({ "-i", input,
                        "-af", "ebur128=framelog=verbose,astats=measure_perchannel=none:measure_overall=Number_of_samples",
                        "-f", "null", "-" });
    juce::String output;
    if (run (command, 120000, &output) != 0)
        return false;

    // The summary's "I:" line ("    I:         -21.6 LUFS") and astats' frame count.
    const auto summary = output.fromLastOccurrenceOf ("Integrated loudness:", false, false);
    reference.integrated = summary.fromFirstOccurrenceOf ("I:", false, false).trim().getDoubleValue();
    reference.frames = (uint64_t) output.fromLastOccurrenceOf ("Number of samples:", false, false).trim().getLargeIntValue();
    return summary.isNotEmpty() && reference.frames > 0;
}

bool makeToneMedia (const juce::File& file, double dbfs, double seconds, const juce::StringArray& outputOptions)
{
    file.getParentDirectory().createDirectory();
    const auto channel = toneExpressionAt (dbfs);
    juce::StringArray args { "-f", "lavfi", "-i", "aevalsrc=" + channel + "|" + channel + ":s=48000:d=" + juce::String (seconds),
                             "-c:a", "aac", "-b:a", "192k" };
    args.addArray (outputOptions);
    args.add (file.getFullPathName());
    return ffmpeg (args) && file.existsAsFile();
}

bool makeStaticDash (const juce::File& folder, double seconds, double segmentSeconds, bool useTimeline, int sampleRate)
{
    folder.createDirectory();
    return ffmpeg ({ "-f", "lavfi", "-i",
                     "aevalsrc=" + toneExpression + "|" + toneExpression + ":s=" + juce::String (sampleRate)
                         + ":d=" + juce::String (seconds),
                     "-c:a", "aac", "-b:a", "192k",
                     "-f", "dash", "-seg_duration", juce::String (segmentSeconds),
                     "-use_template", "1", "-use_timeline", useTimeline ? "1" : "0",
                     folder.getChildFile ("manifest.mpd").getFullPathName() });
}

//==============================================================================
struct LiveHls::Segments
{
    static constexpr int window = 4;

    std::vector<std::string> bodies;
    std::vector<double> durations;   // as the muxer wrote them
    double averageDuration = 0.0;
    juce::String prefix;             // where the server has them
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    std::string playlist() const
    {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const auto first = (int64_t) (elapsed.count() / averageDuration);
        const auto count = (int64_t) bodies.size();

        juce::String text;
        text << "#EXTM3U\n#EXT-X-VERSION:3\n"
             << "#EXT-X-TARGETDURATION:" << (int) std::ceil (*std::max_element (durations.begin(), durations.end())) << "\n"
             << "#EXT-X-MEDIA-SEQUENCE:" << first << "\n";
        for (auto sequence = first; sequence < first + window; ++sequence)
        {
            const auto index = (size_t) (sequence % count);
            // The files' timestamps start again at each turn.
            if (index == 0 && sequence > 0)
                text << "#EXT-X-DISCONTINUITY\n";
            text << "#EXTINF:" << juce::String (durations[index], 6) << ",\n"
                 << prefix << "segment" << (int) index << ".ts?sequence=" << sequence << "\n";
        }
        return text.toStdString();
    }
};

LiveHls::LiveHls (LocalHttpServer& httpServer, double dbfs, int segmentCount, double segmentSeconds)
    : server (httpServer)
{
    const auto channel = toneExpressionAt (dbfs);
    const auto made = dir / "made.m3u8";
    if (! ffmpeg ({ "-f", "lavfi", "-i", "aevalsrc=" + channel + "|" + channel + ":s=48000:d="
                                             + juce::String (segmentCount * segmentSeconds),
                    "-c:a", "aac", "-b:a", "128k",
                    "-f", "hls", "-hls_time", juce::String (segmentSeconds), "-hls_list_size", "0",
                    "-hls_segment_filename", (dir / "segment%d.ts").getFullPathName(), made.getFullPathName() }))
        return;

    auto madeSegments = std::make_shared<Segments>();
    madeSegments->prefix = "/live/segments/";
    for (const auto& line : juce::StringArray::fromLines (made.loadFileAsString()))
        if (line.startsWith ("#EXTINF:"))
            madeSegments->durations.push_back (line.fromFirstOccurrenceOf (":", false, false).getDoubleValue());

    for (size_t i = 0; i < madeSegments->durations.size(); ++i)
    {
        juce::MemoryBlock data;
        if (! (dir / ("segment" + juce::String ((int) i) + ".ts")).loadFileAsData (data) || data.isEmpty())
            return;
        madeSegments->bodies.emplace_back (static_cast<const char*> (data.getData()), data.getSize());
    }
    if (madeSegments->bodies.size() < (size_t) Segments::window)
        return;

    double total = 0.0;
    for (auto d : madeSegments->durations)
        total += d;
    madeSegments->averageDuration = total / (double) madeSegments->durations.size();

    for (size_t i = 0; i < madeSegments->bodies.size(); ++i)
        server.setBodyProvider (madeSegments->prefix + "segment" + juce::String ((int) i) + ".ts",
                                [s = madeSegments, i] { return s->bodies[i]; });
    segments = std::move (madeSegments);
}

LiveHls::~LiveHls() = default;

juce::String LiveHls::url (const juce::String& name)
{
    const auto path = "live/" + name + "/index.m3u8";
    if (segments != nullptr && ! names.contains (name))
    {
        names.add (name);
        server.setBodyProvider (path, [s = segments] { return s->playlist(); });
    }
    return server.url (path);
}
}
