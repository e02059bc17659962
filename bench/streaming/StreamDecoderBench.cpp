// Decoding speed of a 10-minute AAC file through StreamDecoder into a LoudnessAnalyzer,
// against FFmpeg's own loudness meter (ffmpeg -af ebur128=peak=true) on the same file.
#include "analysis/LoudnessAnalyzer.h"
#include "streaming/FFmpegLoader.h"
#include "streaming/StreamDecoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace
{
    constexpr double durationSeconds = 600.0;
    constexpr int sampleRate = 48000;

    bool runCommand (const juce::StringArray& command)
    {
        juce::ChildProcess process;
        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return false;
        process.readAllProcessOutput();
        return process.waitForProcessToFinish (600000) && process.getExitCode() == 0;
    }

    /** The test file, made once per run: programme-like noise and a tone, AAC 128 kb/s. */
    const juce::File& mediaFile()
    {
        static const juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                          .getNonexistentChildFile ("halvarin_bench", {}, false);
        static const juce::File file = [] {
            dir.createDirectory();
            auto f = dir.getChildFile ("ten_minutes.m4a");
            runCommand ({ "ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                          "aevalsrc=0.1*sin(2*PI*1000*t)+0.05*random(0)|0.1*sin(2*PI*997*t)+0.05*random(1):s=48000:d="
                              + juce::String (durationSeconds),
                          "-c:a", "aac", "-b:a", "128k", f.getFullPathName() });
            std::atexit ([] { dir.deleteRecursively(); });
            return f;
        }();
        return file;
    }

    double ffmpegSpeed = 0.0;

    void FFmpegEbur128 (benchmark::State& state)
    {
        const auto path = mediaFile().getFullPathName();
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            if (! runCommand ({ "ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-i", path,
                                "-af", "ebur128=peak=true", "-f", "null", "-" }))
                state.SkipWithError ("ffmpeg failed");
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());
            ffmpegSpeed = durationSeconds / elapsed.count();
            state.counters["xRealTime"] = ffmpegSpeed;
        }
    }

    void StreamDecoderIntoAnalyzer (benchmark::State& state)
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
            decoder.setAnalyzer (&analyzer);

            const auto start = std::chrono::steady_clock::now();
            decoder.openAsync (path);
            uint64_t frames = 0;
            for (;;)
            {
                const auto channels = analyzer.getNumChannels();
                const int got = channels > 0 ? analyzer.drainAndProcess (LoudnessAnalyzer::drainCapacity / channels) : 0;
                frames += (uint64_t) got;
                if (got == 0)
                {
                    if (! decoder.isThreadRunning() && analyzer.getFifoFrameCount() == 0)
                        break;
                    std::this_thread::yield();
                }
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());

            const double speed = durationSeconds / elapsed.count();
            state.counters["xRealTime"] = speed;
            state.counters["framesMeasured%"] = 100.0 * (double) frames / (durationSeconds * sampleRate);
            if (ffmpegSpeed > 0.0)
                state.counters["vsFFmpeg"] = speed / ffmpegSpeed;
            benchmark::DoNotOptimize (analyzer.integratedLufs.load());
        }
    }

    // The decoder alone (no analyzer: demuxing and decoding only), to separate its cost
    // from the measurement's.
    void StreamDecoderWithoutAnalyzer (benchmark::State& state)
    {
        const auto path = mediaFile().getFullPathName().toStdString();
        if (! FFmpegLoader::tryLoad())
        {
            state.SkipWithError ("FFmpeg not found");
            return;
        }
        for (auto _ : state)
        {
            StreamDecoder decoder;
            const auto start = std::chrono::steady_clock::now();
            decoder.openAsync (path);
            while (decoder.isThreadRunning())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());
            state.counters["xRealTime"] = durationSeconds / elapsed.count();
            if (ffmpegSpeed > 0.0)
                state.counters["vsFFmpeg"] = durationSeconds / elapsed.count() / ffmpegSpeed;
        }
    }
}

BENCHMARK (FFmpegEbur128)->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK (StreamDecoderIntoAnalyzer)->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK (StreamDecoderWithoutAnalyzer)->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
