// CPU cost of a 10-minute AAC file through StreamDecoder into a LoudnessAnalyzer, drained as
// fast as it fills, against FFmpeg's own loudness meter (ffmpeg -af ebur128=peak=true) on the
// same file. CPU time, not wall time: the road waits for room in the ring by design.
#include "analysis/LoudnessAnalyzer.h"
#include "streaming/FFmpegLoader.h"
#include "streaming/StreamDecoder.h"
#include "tests/support/MediaMaker.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <sys/resource.h>
#include <time.h>

namespace
{
    constexpr double durationSeconds = 600.0;
    constexpr int sampleRate = 48000;

    /** The test file, made once per run: programme-like noise and a tone, AAC 128 kb/s. */
    const juce::File& mediaFile()
    {
        static const juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                          .getNonexistentChildFile ("halvarin_bench", {}, false);
        static const juce::File file = [] {
            dir.createDirectory();
            auto f = dir.getChildFile ("ten_minutes.m4a");
            halvarin::test::ffmpeg ({ "-f", "lavfi", "-i",
                          "aevalsrc=0.1*sin(2*PI*1000*t)+0.05*random(0)|0.1*sin(2*PI*997*t)+0.05*random(1):s=48000:d="
                              + juce::String (durationSeconds),
                          "-c:a", "aac", "-b:a", "128k", f.getFullPathName() }, 600000);
            std::atexit ([] { dir.deleteRecursively(); });
            return f;
        }();
        return file;
    }

    double ffmpegSpeed = 0.0;
    double ffmpegCpuPerSecond = 0.0;   // CPU seconds per second of audio

    double seconds (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1e-6; }

    /** CPU seconds used by reaped child processes so far. */
    double childrenCpuSeconds()
    {
        rusage usage {};
        ::getrusage (RUSAGE_CHILDREN, &usage);
        return seconds (usage.ru_utime) + seconds (usage.ru_stime);
    }

    /** CPU seconds used by this process (all its threads) so far. */
    double processCpuSeconds()
    {
        timespec t {};
        ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
    }

    void FFmpegEbur128 (benchmark::State& state)
    {
        const auto path = mediaFile().getFullPathName();
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            const auto cpuStart = childrenCpuSeconds();
            if (! halvarin::test::ffmpeg ({ "-nostats", "-threads", "1", "-i", path,
                                "-af", "ebur128=peak=true", "-f", "null", "-" }, 600000))
                state.SkipWithError ("ffmpeg failed");
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());
            ffmpegSpeed = durationSeconds / elapsed.count();
            ffmpegCpuPerSecond = (childrenCpuSeconds() - cpuStart) / durationSeconds;
            state.counters["xRealTime"] = ffmpegSpeed;
            state.counters["cpuMsPerAudioSecond"] = 1000.0 * ffmpegCpuPerSecond;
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
            const auto cpuStart = processCpuSeconds();
            decoder.openAsync (path);
            uint64_t frames = 0;
            for (;;)
            {
                // A fast drain that sleeps when the ring is empty, so the CPU counted is the
                // decoder's and the measurement's, not a spinning consumer's.
                const auto channels = analyzer.getNumChannels();
                const int got = channels > 0 ? analyzer.drainAndProcess (LoudnessAnalyzer::drainCapacity / channels) : 0;
                frames += (uint64_t) got;
                if (got == 0)
                {
                    if (! decoder.isThreadRunning() && analyzer.getFifoFrameCount() == 0)
                        break;
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                }
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());
            const double cpuPerSecond = (processCpuSeconds() - cpuStart) / durationSeconds;

            const double speed = durationSeconds / elapsed.count();
            state.counters["xRealTime"] = speed;
            state.counters["cpuMsPerAudioSecond"] = 1000.0 * cpuPerSecond;
            state.counters["framesMeasured%"] = 100.0 * (double) frames / (durationSeconds * sampleRate);
            state.counters["droppedFrames"] = (double) analyzer.getDroppedFrameCount();
            if (ffmpegCpuPerSecond > 0.0)
                state.counters["cpuVsFFmpeg"] = cpuPerSecond / ffmpegCpuPerSecond;
            benchmark::DoNotOptimize (analyzer.getReadings().integratedLufs);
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
            const auto cpuStart = processCpuSeconds();
            decoder.openAsync (path);
            while (decoder.isThreadRunning())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            state.SetIterationTime (elapsed.count());
            const double cpuPerSecond = (processCpuSeconds() - cpuStart) / durationSeconds;
            state.counters["xRealTime"] = durationSeconds / elapsed.count();
            state.counters["cpuMsPerAudioSecond"] = 1000.0 * cpuPerSecond;
            if (ffmpegCpuPerSecond > 0.0)
                state.counters["cpuVsFFmpeg"] = cpuPerSecond / ffmpegCpuPerSecond;
        }
    }
}

BENCHMARK (FFmpegEbur128)->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK (StreamDecoderIntoAnalyzer)->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
BENCHMARK (StreamDecoderWithoutAnalyzer)->UseManualTime()->Iterations (1)->Repetitions (2)->Unit (benchmark::kSecond);
