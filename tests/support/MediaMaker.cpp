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

juce::String steppedToneExpression (const std::vector<std::pair<double, double>>& steps, double frequency)
{
    // Commas are escaped for the filter graph: the expression goes unquoted into a source.
    juce::String amplitude;
    double end = 0.0;
    int open = 0;
    for (size_t i = 0; i < steps.size(); ++i)
    {
        const auto gain = juce::String (std::pow (10.0, steps[i].first / 20.0), 8);
        end += steps[i].second;
        if (i + 1 == steps.size())
        {
            amplitude << gain;
        }
        else
        {
            amplitude << "if(lt(t\\," << juce::String (end, 3) << ")\\," << gain << "\\,";
            ++open;
        }
    }
    amplitude << juce::String::repeatedString (")", open);
    return amplitude + "*sin(2*PI*" + juce::String (frequency) + "*t)";
}

Programme tone (double seconds, int channels, const juce::String& expression, int sampleRate)
{
    Programme programme;
    programme.channels.clear();
    for (int c = 0; c < channels; ++c)
        programme.channels.add (expression);
    programme.seconds = seconds;
    programme.sampleRate = sampleRate;
    return programme;
}

juce::String lavfiSource (const Programme& programme)
{
    return "aevalsrc=" + programme.channels.joinIntoString ("|") + ":s=" + juce::String (programme.sampleRate)
         + (programme.layout.isEmpty() ? juce::String() : ":c=" + programme.layout)
         + ":d=" + juce::String (programme.seconds);
}

namespace
{
    juce::StringArray inputsOf (const Programme& programme)
    {
        juce::StringArray inputs;
        if (programme.withVideo)
            inputs.addArray ({ "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=" + juce::String (programme.seconds) });
        if (! programme.channels.isEmpty())
            inputs.addArray ({ "-f", "lavfi", "-i", lavfiSource (programme) });
        if (programme.withVideo)
            inputs.addArray ({ "-c:v", "mpeg4" });
        return inputs;
    }
}

bool makeMedia (const juce::File& file, const Programme& programme, const juce::StringArray& outputOptions)
{
    auto args = inputsOf (programme);
    args.addArray (outputOptions);
    args.add (file.getFullPathName());
    return ffmpeg (args);
}

bool makeHlsVod (const juce::File& playlist, const Programme& programme, double segmentSeconds, const juce::StringArray& encoding)
{
    auto args = inputsOf (programme);
    args.addArray (encoding);
    args.addArray ({ "-f", "hls", "-hls_time", juce::String (segmentSeconds), "-hls_playlist_type", "vod",
                     "-hls_segment_filename", playlist.getSiblingFile ("seg%03d.ts").getFullPathName(),
                     playlist.getFullPathName() });
    return playlist.getParentDirectory().createDirectory() && ffmpeg (args);
}

bool makeDashVod (const juce::File& folder, const Programme& programme, double segmentSeconds, bool useTimeline,
                  const juce::StringArray& encoding)
{
    auto args = inputsOf (programme);
    args.addArray (encoding);
    args.addArray ({ "-f", "dash", "-seg_duration", juce::String (segmentSeconds),
                     "-use_template", "1", "-use_timeline", useTimeline ? "1" : "0",
                     folder.getChildFile ("manifest.mpd").getFullPathName() });
    return folder.createDirectory() && ffmpeg (args);
}

juce::StringArray liveDashCommand (const juce::File& folder, const Programme& programme, double segmentSeconds,
                                   int windowSegments)
{
    juce::StringArray command { "ffmpeg", "-y", "-loglevel", "error", "-nostdin", "-re" };
    command.addArray (inputsOf (programme));
    command.addArray (aac192);
    // Segments that left the window stay on disk a while: a reader may still fetch them.
    command.addArray ({ "-f", "dash", "-seg_duration", juce::String (segmentSeconds),
                        "-window_size", juce::String (windowSegments), "-extra_window_size", "20", "-streaming", "0",
                        "-use_template", "1", "-use_timeline", "1",
                        folder.getChildFile ("manifest.mpd").getFullPathName() });
    return command;
}

bool joinConverted (const juce::Array<juce::File>& parts, int sampleRate, const juce::String& layout, const juce::File& wav)
{
    juce::StringArray args;
    juce::String graph, joined;
    for (int i = 0; i < parts.size(); ++i)
    {
        args.addArray ({ "-i", parts[i].getFullPathName() });
        graph << "[" << i << ":a]aresample=" << sampleRate << ",aformat=channel_layouts=" << layout << "[p" << i << "];";
        joined << "[p" << i << "]";
    }
    args.addArray ({ "-filter_complex", graph + joined + "concat=n=" + juce::String (parts.size()) + ":v=0:a=1[out]",
                     "-map", "[out]", "-c:a", "pcm_f32le", wav.getFullPathName() });
    return ffmpeg (args);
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

namespace
{
    bool measureThroughFilter (const juce::String& input, Reference& reference, const juce::StringArray& inputOptions,
                               const juce::String& cut);
}

bool measureWithFfmpeg (const juce::String& input, Reference& reference, const juce::StringArray& inputOptions,
                        uint64_t fromFrame)
{
    const auto cut = fromFrame > 0 ? "atrim=start_sample=" + juce::String (fromFrame) + "," : juce::String();
    return measureThroughFilter (input, reference, inputOptions, cut);
}

bool measureCutWithFfmpeg (const juce::String& input, double startSeconds, double endSeconds, Reference& reference,
                           const juce::StringArray& inputOptions)
{
    auto cut = "atrim=start=" + juce::String (startSeconds, 6);
    if (endSeconds > 0.0)
        cut << ":end=" << juce::String (endSeconds, 6);
    return measureThroughFilter (input, reference, inputOptions, cut + ",");
}

namespace
{
bool measureThroughFilter (const juce::String& input, Reference& reference, const juce::StringArray& inputOptions,
                           const juce::String& cut)
{
    juce::StringArray command { "ffmpeg", "-hide_banner", "-nostdin", "-nostats" };
    command.addArray (inputOptions);
    command.addArray ({ "-i", input,
                        "-af", cut + "ebur128=framelog=verbose:peak=true,astats=measure_perchannel=none:measure_overall=Number_of_samples",
                        "-f", "null", "-" });
    juce::String output;
    if (run (command, 120000, &output) != 0)
        return false;

    // The summary's "I:" line ("    I:         -21.6 LUFS") and astats' frame count.
    const auto summary = output.fromLastOccurrenceOf ("Integrated loudness:", false, false);
    reference.integrated = summary.fromFirstOccurrenceOf ("I:", false, false).trim().getDoubleValue();
    reference.frames = (uint64_t) output.fromLastOccurrenceOf ("Number of samples:", false, false).trim().getLargeIntValue();
    reference.truePeak = summary.fromLastOccurrenceOf ("True peak:", false, false)
                                .fromFirstOccurrenceOf ("Peak:", false, false).trim().getDoubleValue();
    return summary.isNotEmpty() && reference.frames > 0;
}
}

bool measureTruePeakWithFfmpeg (const juce::File& dir, const std::vector<float>& interleaved, int sampleRate, int channels,
                                double& truePeakDb)
{
    const auto raw = dir.getNonexistentChildFile ("true_peak", ".f32");
    if (! raw.replaceWithData (interleaved.data(), interleaved.size() * sizeof (float)))
        return false;

    juce::String output;
    const auto exitCode = run ({ "ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-f", "f32le", "-ar", juce::String (sampleRate),
                                 "-ac", juce::String (channels), "-i", raw.getFullPathName(),
                                 "-af", "ebur128=peak=true", "-f", "null", "-" }, 60000, &output);
    raw.deleteFile();

    // The summary's "True peak:" section, then its "Peak:      -20.0 dBFS" line.
    const auto summary = output.fromLastOccurrenceOf ("True peak:", false, false);
    truePeakDb = summary.fromFirstOccurrenceOf ("Peak:", false, false).trim().getDoubleValue();
    return exitCode == 0 && summary.contains ("Peak:");
}

bool makeToneMedia (const juce::File& file, double dbfs, double seconds, const juce::StringArray& outputOptions)
{
    file.getParentDirectory().createDirectory();
    auto options = aac192;
    options.addArray (outputOptions);
    return makeMedia (file, tone (seconds, 2, toneExpressionAt (dbfs)), options) && file.existsAsFile();
}

bool makeStaticDash (const juce::File& folder, double seconds, double segmentSeconds, bool useTimeline, int sampleRate)
{
    return makeDashVod (folder, tone (seconds, 2, toneExpression, sampleRate), segmentSeconds, useTimeline);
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
    if (! makeMedia (made, tone (segmentCount * segmentSeconds, 2, channel),
                     { "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", juce::String (segmentSeconds), "-hls_list_size", "0",
                       "-hls_segment_filename", (dir / "segment%d.ts").getFullPathName() }))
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
