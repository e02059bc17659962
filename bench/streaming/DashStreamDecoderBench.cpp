// Decoding speed of a 10-minute static DASH presentation served from 127.0.0.1 through
// DashStreamDecoder, against the same audio as one local file through StreamDecoder.
// Each DASH segment costs a download, a temporary file and a fresh demuxer and decoder;
// "overhead%" is the extra time that costs over the single file, measured in the same run.
#include "analysis/LoudnessAnalyzer.h"
#include "streaming/DashStreamDecoder.h"
#include "streaming/FFmpegLoader.h"
#include "streaming/StreamDecoder.h"
#include "tests/support/MediaMaker.h"
#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

namespace
{
    constexpr double durationSeconds = 600.0;
    constexpr int sampleRate = 48000;
    constexpr int segmentSeconds = 4;

    const juce::File& workDir()
    {
        static const juce::File dir = [] {
            auto d = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getNonexistentChildFile ("halvarin_dash_bench", {}, false);
            d.createDirectory();
            return d;
        }();
        return dir;
    }

    /** The audio, made once per run: a stereo 1 kHz tone, AAC 128 kb/s at 48 kHz. */
    const juce::File& mediaFile()
    {
        static const juce::File file = [] {
            auto f = workDir().getChildFile ("ten_minutes.m4a");
            // Registered once the folder's own object exists, so it runs before that object goes.
            std::atexit ([] { workDir().deleteRecursively(); });
            halvarin::test::ffmpeg ({ "-f", "lavfi", "-i",
                          "sine=frequency=1000:sample_rate=48000:duration=" + juce::String (durationSeconds),
                          "-af", "volume=-20dB,aformat=channel_layouts=stereo",
                          "-c:a", "aac", "-b:a", "128k", f.getFullPathName() }, 600000);
            return f;
        }();
        return file;
    }

    /** The same packets cut into a static DASH presentation (SegmentTemplate with $Number$). */
    const juce::File& manifestFile()
    {
        static const juce::File file = [] {
            auto dir = workDir().getChildFile ("dash");
            dir.createDirectory();
            auto f = dir.getChildFile ("manifest.mpd");
            halvarin::test::ffmpeg ({
                          "-i", mediaFile().getFullPathName(), "-c", "copy", "-f", "dash",
                          "-seg_duration", juce::String (segmentSeconds), "-use_template", "1", "-use_timeline", "0",
                          f.getFullPathName() }, 600000);
            return f;
        }();
        return file;
    }

    /** The work folder served from 127.0.0.1, started once per run. */
    halvarin::test::LocalHttpServer& server()
    {
        static halvarin::test::LocalHttpServer s { workDir() };
        return s;
    }

    double fileSpeed = 0.0;
    double fileSpeedWithoutAnalyzer = 0.0;

    /** Drains the analyzer's ring as fast as the decoder fills it until the decoder is done;
        returns the frames measured. */
    template <typename Decoder>
    uint64_t drainUntilDone (LoudnessAnalyzer& analyzer, const Decoder& decoder)
    {
        return halvarin::test::drainUntil (analyzer, [&] { return ! decoder.isThreadRunning(); }, 600000);
    }

    template <typename Decoder>
    void waitUntilDone (const Decoder& decoder)
    {
        halvarin::test::waitUntil ([&] { return ! decoder.isThreadRunning(); }, 600000, 1);
    }

    void StreamDecoderFile (benchmark::State& state, bool withAnalyzer)
    {
        const auto path = mediaFile().getFullPathName().toStdString();
        if (! FFmpegLoader::tryLoad())
        {
            state.SkipWithError ("FFmpeg not found");
            return;
        }

        for (auto _ : state)
        {
            LoudnessAnalyzer analyzer;
            StreamDecoder decoder;
            if (withAnalyzer)
                decoder.setAnalyzer (&analyzer);

            const auto start = std::chrono::steady_clock::now();
            decoder.openAsync (path);
            const uint64_t frames = withAnalyzer ? drainUntilDone (analyzer, decoder) : 0;
            if (! withAnalyzer)
                waitUntilDone (decoder);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());

            const double speed = durationSeconds / elapsed.count();
            (withAnalyzer ? fileSpeed : fileSpeedWithoutAnalyzer) = speed;
            state.counters["xRealTime"] = speed;
            if (withAnalyzer)
            {
                const double measured = 100.0 * (double) frames / (durationSeconds * sampleRate);
                state.counters["framesMeasured%"] = measured;
                if (measured < 99.9)
                    state.SetLabel ("ring overran: compare the runs without analyzer");
            }
            benchmark::DoNotOptimize (analyzer.getReadings().integratedLufs);
        }
    }

    int countSegments()
    {
        return manifestFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "chunk-*.m4s");
    }

    enum class Transport { http, localFile };

    void DashStreamDecoderRun (benchmark::State& state, Transport transport, bool withAnalyzer)
    {
        if (! FFmpegLoader::tryLoad())
        {
            state.SkipWithError ("FFmpeg not found");
            return;
        }
        if (! manifestFile().existsAsFile())
        {
            state.SkipWithError ("ffmpeg could not make the DASH presentation");
            return;
        }
        if (transport == Transport::http && ! server().isRunning())
        {
            state.SkipWithError ("HTTP server did not start");
            return;
        }
        const auto url = (transport == Transport::http ? server().url (manifestFile().getRelativePathFrom (workDir()))
                                                       : juce::URL (manifestFile()).toString (false)).toStdString();
        const double baseline = withAnalyzer ? fileSpeed : fileSpeedWithoutAnalyzer;
        const int segments = countSegments();

        for (auto _ : state)
        {
            LoudnessAnalyzer analyzer;
            DashStreamDecoder decoder;
            if (withAnalyzer)
                decoder.setAnalyzer (&analyzer);

            const auto start = std::chrono::steady_clock::now();
            decoder.openAsync (url);
            const uint64_t frames = withAnalyzer ? drainUntilDone (analyzer, decoder) : 0;
            if (! withAnalyzer)
                waitUntilDone (decoder);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());

            if (decoder.getState() != DecoderState::Stopped)
            {
                state.SkipWithError (("DASH run ended with \"" + decoder.getStatusText() + "\"").toRawUTF8());
                break;
            }

            const double speed = durationSeconds / elapsed.count();
            state.counters["xRealTime"] = speed;
            state.counters["segments"] = segments;
            if (withAnalyzer)
                state.counters["framesMeasured%"] = 100.0 * (double) frames / (durationSeconds * sampleRate);
            if (baseline > 0.0)
            {
                state.counters["vsFile"] = speed / baseline;
                state.counters["overhead%"] = 100.0 * (baseline / speed - 1.0);
                if (segments > 0)
                    state.counters["extraMsPerSegment"] = 1000.0 * (elapsed.count() - durationSeconds / baseline) / segments;
            }
            benchmark::DoNotOptimize (analyzer.getReadings().integratedLufs);
        }
    }
}

// The single file first: the DASH runs compare against its latest figure. The presentation is
// read over HTTP (the real path) and, to tell the transport from the per-segment file and
// demuxer set-up, from file:// URLs.
BENCHMARK_CAPTURE (StreamDecoderFile, intoAnalyzer, true)
    ->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK_CAPTURE (DashStreamDecoderRun, httpIntoAnalyzer, Transport::http, true)
    ->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK_CAPTURE (DashStreamDecoderRun, localFilesIntoAnalyzer, Transport::localFile, true)
    ->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);

// Without an analyzer (demuxing and decoding only): the per-segment set-up against the decoding
// alone. Also the fair comparison whenever the single file outruns the analyzer: the ring is
// then full and the file's decoder drops what does not fit (framesMeasured% below 100).
BENCHMARK_CAPTURE (StreamDecoderFile, withoutAnalyzer, false)
    ->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK_CAPTURE (DashStreamDecoderRun, httpWithoutAnalyzer, Transport::http, false)
    ->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK_CAPTURE (DashStreamDecoderRun, localFilesWithoutAnalyzer, Transport::localFile, false)
    ->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
