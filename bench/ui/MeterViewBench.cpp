// Cost of painting one meter strip with a full 30-second history and a "live" health mark, at
// the strip sizes of 1, 4, 6, 9, 16 and 25 sources in a 900 x 650 window (the last three in
// the compact layout) and of 16 in 1600 x 1000, in stereo and with six channels; and of a
// stalled strip (readings veiled) and an idle one (no mark) at two sizes. The baseline is
// filling the same image once, measured in the same run; the counters give the time per
// paint and what 16 strips repainting 15 times a second would take of one core.
//
// With HALVARIN_BENCH_SNAPSHOT_DIR set, each size's last paint is also written there as PNG.
//
// The running strip's repaint: readings that move between paints and a history that advances,
// two timer ticks a paint as at 15 repaints a second, at the size of each of 16 strips in
// 900 x 650, 1600 x 1000 and 1920 x 1080 windows. Measured as the strip repaints (its cached
// pictures, over the area a tick repaints) and, first, as it did before it had them (pictures
// made stale before every paint, the whole strip with its controls repainted), so each size
// prints the ratio of the two.

#include "analysis/LoudnessAnalyzer.h"
#include "ui/MainGridComponent.h"
#include "ui/MeterViewComponent.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace
{
    constexpr double stripsShown = 16.0;
    constexpr double repaintsPerSecond = 15.0;

    std::map<std::pair<int, int>, double> baselineSecondsBySize;

    /** CPU time of this thread: what a share of one core means, whatever else the machine runs. */
    double threadCpuSeconds()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    /** Readings of a lively programme at a timer tick. */
    LoudnessAnalyzer::Readings readingsAt (int tick, int channels)
    {
        const double t = tick / 30.0;
        LoudnessAnalyzer::Readings r { .momentaryLufs = -18.0 + 8.0 * std::sin (t * 1.7),
                                       .shortTermLufs = -15.0 + 4.0 * std::sin (t * 0.9),
                                       .integratedLufs = -16.0 + 0.5 * std::sin (t * 0.1),
                                       .loudnessRange = 6.3,
                                       .truePeakDb = -1.2,
                                       .maxMomentaryLufs = -9.8,
                                       .maxShortTermLufs = -11.0,
                                       .peakLeftDb = -6.0 + 3.0 * std::sin (t * 3.1),
                                       .peakRightDb = -7.0 + 3.0 * std::sin (t * 2.3) };
        for (int c = 0; c < channels; ++c)
            r.channelPeakDb[(size_t) c] = -8.0 - 2.0 * c + 3.0 * std::sin (t * (1.3 + 0.4 * c));
        return r;
    }

    /** A strip with lively readings and 300 history samples whose short-term curve keeps crossing -14. */
    struct BusyStrip
    {
        BusyStrip (int width, int height, int historyTicks, int channels, HealthState health)
            : channelCount (channels)
        {
            strip.setSize (width, height);
            strip.setAnalyzer (&analyzer);
            strip.setChannelCount (channels);
            strip.setChannelConfig (channels == 6 ? "5.1" : "STEREO");
            strip.setSampleRate (48000.0);
            strip.setSourceName ("Bench input with a rather long device name #1");
            strip.setAvailableDevices ({ "Bench input with a rather long device name" });
            strip.setCurrentDevice ("Bench input with a rather long device name");

            // Readings for the bars and readouts even when no history sample is taken.
            for (int i = 0; i < std::max (historyTicks, 1); ++i)
                tick();

            strip.setHealth ({ health });
        }

        /** What the strip's timer does once, on readings that moved. */
        void tick()
        {
            analyzer.publishReadings (readingsAt (ticks++, channelCount));
            strip.refreshFromAnalyzer();
        }

        const int channelCount;
        int ticks = 0;
        LoudnessAnalyzer analyzer;
        MeterViewComponent strip;
    };

    void writeSnapshot (const juce::Image& image, int width, int height, int channels, HealthState health)
    {
        const char* dir = std::getenv ("HALVARIN_BENCH_SNAPSHOT_DIR");
        if (dir == nullptr || *dir == 0)
            return;

        const auto file = juce::File (dir).getChildFile ("strip_" + juce::String (width) + "x" + juce::String (height)
                                                             + "_" + juce::String (channels) + "ch"
                                                             + (health == HealthState::Live ? "" : juce::String ("_") + getHealthWord (health)) + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        if (out.openedOk())
            juce::PNGImageFormat().writeImageToStream (image, out);
    }

    void fillBaseline (benchmark::State& state)
    {
        const int width = (int) state.range (0), height = (int) state.range (1);
        juce::Image image (juce::Image::ARGB, width, height, true);

        const auto start = threadCpuSeconds();
        for (auto _ : state)
        {
            juce::Graphics g (image);
            g.fillAll (juce::Colour (0xff1a1a2e));
            benchmark::ClobberMemory();
        }
        baselineSecondsBySize[{ width, height }] = (threadCpuSeconds() - start) / (double) state.iterations();
    }

    // The health a strip shows: live (the mark), stalled (the mark and the veil) or idle (neither).
    constexpr HealthState benchHealths[] = { HealthState::Live, HealthState::Stalled, HealthState::Idle };

    /** Args: width, height, history samples (300 = full, 0 = an empty graph for comparison), channels,
        the index of the health shown in benchHealths. */
    void paintStrip (benchmark::State& state)
    {
        const int width = (int) state.range (0), height = (int) state.range (1), channels = (int) state.range (3);
        const auto health = benchHealths[(size_t) state.range (4)];
        BusyStrip busy (width, height, (int) state.range (2) * 3, channels, health);
        state.SetLabel (std::string (busy.strip.getLayout().compact ? "compact " : "full ") + getHealthWord (health));
        juce::Image image (juce::Image::ARGB, width, height, true);

        const auto start = threadCpuSeconds();
        for (auto _ : state)
        {
            juce::Graphics g (image);
            busy.strip.paintEntireComponent (g, true);
            benchmark::ClobberMemory();
        }
        const double secondsPerPaint = (threadCpuSeconds() - start) / (double) state.iterations();

        state.counters["cpu_us_per_paint"] = secondsPerPaint * 1.0e6;
        state.counters["core_pct_16x15"] = secondsPerPaint * stripsShown * repaintsPerSecond * 100.0;
        if (const auto baseline = baselineSecondsBySize.find ({ width, height }); baseline != baselineSecondsBySize.end())
            state.counters["x_fill_baseline"] = secondsPerPaint / baseline->second;

        if (state.range (2) > 0)
            writeSnapshot (image, width, height, channels, health);
    }
}

// Strip sizes of 1, 4, 6, 9, 16 and 25 sources in 900 x 650, and of 16 in 1600 x 1000.
constexpr std::pair<int, int> stripSizes[] = { { 886, 554 }, { 440, 274 }, { 291, 274 }, { 291, 181 },
                                               { 217, 134 }, { 172, 106 }, { 392, 222 } };

BENCHMARK (fillBaseline)->Apply ([] (auto* b)
{
    for (const auto& [w, h] : stripSizes)
        b->Args ({ w, h });
})->Unit (benchmark::kMicrosecond);

BENCHMARK (paintStrip)->Apply ([] (auto* b)
{
    for (const auto channels : { 2, 6 })
        for (const auto& [w, h] : stripSizes)
            b->Args ({ w, h, 300, channels, 0 });

    // An empty graph, for what the history costs.
    b->Args ({ 440, 274, 0, 2, 0 })->Args ({ 217, 134, 0, 2, 0 });

    // A stalled source, for what the veil over its readings costs, and an idle one (no mark, no
    // veil), for what the mark costs.
    for (const auto healthIndex : { 1, 2 })
        b->Args ({ 440, 274, 300, 2, healthIndex })->Args ({ 217, 134, 300, 2, healthIndex });
})->Unit (benchmark::kMicrosecond);

namespace
{
    // 16 strips in a 900 x 650, a 1600 x 1000 and a 1920 x 1080 window.
    constexpr std::pair<int, int> windowSizes[] = { { 900, 650 }, { 1600, 1000 }, { 1920, 1080 } };
    constexpr int stripsInWindow = 16;

    std::map<std::tuple<int, int, int>, double> uncachedSecondsByCase;   // window width, height, channels

    /** Args: window width, height, 1 for the strip's repaint as it is, 0 for one as before its
        pictures (made stale before every paint, the whole strip repainted), channels. */
    void repaintRunningStrip (benchmark::State& state)
    {
        const int width = (int) state.range (0), height = (int) state.range (1), channels = (int) state.range (3);
        const bool cached = state.range (2) != 0;
        const auto stripSize = MainGridComponent::stripBounds ({ width, height }, 0, stripsInWindow);

        BusyStrip busy (stripSize.getWidth(), stripSize.getHeight(), 900, channels, HealthState::Live);
        const auto label = juce::String (stripSize.getWidth()) + "x" + juce::String (stripSize.getHeight())
                         + (busy.strip.getLayout().compact ? " compact" : " full") + (cached ? " cached" : " uncached");
        state.SetLabel (label.toStdString());
        juce::Image image (juce::Image::RGB, stripSize.getWidth(), stripSize.getHeight(), false);
        const auto repainted = cached ? MeterViewComponent::readingsAreaOf (busy.strip.getLayout()) : image.getBounds();

        const auto start = threadCpuSeconds();
        for (auto _ : state)
        {
            // The timer runs at twice the repaint rate.
            busy.tick();
            busy.tick();
            if (! cached)
                busy.strip.lookAndFeelChanged();

            juce::Graphics g (image);
            g.reduceClipRegion (repainted);
            busy.strip.paintEntireComponent (g, true);
            benchmark::ClobberMemory();
        }
        const double secondsPerPaint = (threadCpuSeconds() - start) / (double) state.iterations();

        state.counters["cpu_us_per_paint"] = secondsPerPaint * 1.0e6;
        state.counters["core_pct_16x15"] = secondsPerPaint * stripsShown * repaintsPerSecond * 100.0;
        if (! cached)
            uncachedSecondsByCase[{ width, height, channels }] = secondsPerPaint;
        else if (const auto uncached = uncachedSecondsByCase.find ({ width, height, channels }); uncached != uncachedSecondsByCase.end())
            state.counters["x_uncached"] = secondsPerPaint / uncached->second;
    }
}

BENCHMARK (repaintRunningStrip)->Apply ([] (auto* b)
{
    for (const auto channels : { 2, 6 })
        for (const auto& [w, h] : windowSizes)
            b->Args ({ w, h, 0, channels })->Args ({ w, h, 1, channels });
})->Unit (benchmark::kMicrosecond);
