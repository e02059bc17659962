// Whole programmes through both stream decoders, measured against ffmpeg's own ebur128 on the
// same files: with the ring drained by the metering clock, nothing may be lost or measured twice.

#include "tests/support/Draining.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/MediaMaker.h"

#include "analysis/LoudnessAnalyzer.h"
#include "sources/MeteringClock.h"
#include "streaming/DashStreamDecoder.h"
#include "streaming/StreamDecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using namespace halvarin::test;

namespace
{
    /** One sine per channel whose level steps: each step is (dBFS peak, seconds). */
    Programme steppedProgramme (const std::vector<std::pair<double, double>>& steps, int channels, int rate)
    {
        double seconds = 0.0;
        for (const auto& step : steps)
            seconds += step.second;

        auto programme = tone (seconds, channels, steppedToneExpression (steps), rate);
        programme.layout = channels == 6 ? "5.1" : channels == 1 ? "mono" : "stereo";
        return programme;
    }

    juce::StringArray aacAt (int bitrateK)   { return { "-c:a", "aac", "-b:a", juce::String (bitrateK) + "k" }; }

    /** A programme played through a decoder of its kind, into an analyzer of its own. */
    struct Played
    {
        juce::String name;
        juce::File localInput;   // what ffmpeg reads for the reference
        juce::String url;
        std::unique_ptr<Decoder> decoder;
        std::unique_ptr<LoudnessAnalyzer> analyzer = std::make_unique<LoudnessAnalyzer>();

        void start()
        {
            decoder->setAnalyzer (analyzer.get());
            decoder->openAsync (url.toStdString());
        }
    };

    // Metered time runs this much faster than the wall clock: the decoders still outrun the
    // clock many times over, so the ring fills and back-pressure holds them, as at real time.
    constexpr double clockSpeed = 4.0;

    /** Plays every programme side by side, drained by the metering clock, until all ended and
        their rings are empty; returns the frames measured per programme. */
    std::vector<uint64_t> playOnTheMeteringClock (std::vector<Played>& played, int timeoutMs)
    {
        MeteringClock clock;
        clock.setSpeed (clockSpeed);
        for (auto& p : played)
        {
            p.start();
            clock.add (*p.analyzer);
        }

        waitUntil ([&]
        {
            for (auto& p : played)
                if (p.decoder->isThreadRunning() || p.analyzer->getFifoFrameCount() > 0)
                    return false;
            return true;
        }, timeoutMs);

        std::vector<uint64_t> frames;
        for (auto& p : played)
        {
            frames.push_back (clock.getFramesMeasured (*p.analyzer));
            clock.remove (*p.analyzer);
        }
        return frames;
    }

    class ProgrammeTest : public ::testing::Test
    {
    protected:
        TempDir dir { "programme" };
    };
}

// HLS and static DASH, stereo and 5.1, all at once: a recorded programme of level steps is
// measured whole on the metering clock, to ffmpeg's reading of the same files.
TEST_F (ProgrammeTest, RecordedProgrammesAreMeasuredWholeOnTheMeteringClock)
{
    const double scale = realTimeSeconds (1.0);
    const std::vector<std::pair<double, double>> steps { { -20.0, 7.0 * scale }, { -30.0, 6.0 * scale },
                                                         { -24.0, 7.0 * scale }, { -16.0, 4.0 * scale } };
    const double seconds = 24.0 * scale;

    std::vector<Played> roads (4);
    LocalHttpServer server (dir.getFile());

    for (size_t i = 0; i < roads.size(); ++i)
    {
        const int channels = i % 2 == 0 ? 2 : 6;
        const bool dash = i >= 2;
        auto& road = roads[i];
        road.decoder = dash ? std::unique_ptr<Decoder> (std::make_unique<DashStreamDecoder>())
                            : std::make_unique<StreamDecoder>();
        road.name = juce::String (dash ? "dash" : "hls") + juce::String (channels);
        const auto folder = dir / road.name;
        const auto programme = steppedProgramme (steps, channels, 48000);
        road.localInput = folder.getChildFile (dash ? "manifest.mpd" : "index.m3u8");
        ASSERT_TRUE (dash ? makeDashVod (folder, programme, 2.0, true, aacAt (64 * channels))
                          : makeHlsVod (road.localInput, programme, 2.0, aacAt (64 * channels)));
        road.url = server.url (road.name + "/" + road.localInput.getFileName());
    }

    // Metered time, with room for a machine busy with other work.
    const auto frames = playOnTheMeteringClock (roads, (int) (seconds * 3000.0 / clockSpeed) + 30000);

    for (size_t i = 0; i < roads.size(); ++i)
    {
        SCOPED_TRACE (roads[i].name.toStdString());
        Reference reference;
        ASSERT_TRUE (measureWithFfmpeg (roads[i].localInput.getFullPathName(), reference));

        const auto& analyzer = *roads[i].analyzer;
        EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
        EXPECT_EQ (analyzer.getNumChannels(), i % 2 == 0 ? 2u : 6u);
        // Both roads are measured frame for frame.
        EXPECT_EQ (frames[i], reference.frames);
        EXPECT_NEAR (analyzer.getReadings().integratedLufs, reference.integrated, 0.2);
    }
}

// A variant switch from 44.1 to 48 kHz and a mono break in a stereo programme are converted
// into the first format, and the one measurement goes on: it matches ffmpeg's reading of the
// same audio converted the same way. ffmpeg prints 0.1 LU steps, and the decoders run the
// codec on across the switch where the reference decodes the parts apart (at most a frame
// of the codec's delay either side of one boundary): 0.2 LU covers both.
TEST_F (ProgrammeTest, FormatChangesMidStreamAreMeasuredRight)
{
    struct Part { double dbfs; int rate; int channels; };
    struct Case { const char* name; Part first, second; };
    const Case cases[] = {
        { "rate",     { -20.0, 44100, 2 }, { -28.0, 48000, 2 } },
        { "channels", { -22.0, 48000, 2 }, { -18.0, 48000, 1 } },
    };

    LocalHttpServer server (dir.getFile());
    std::vector<Played> roads;
    std::vector<juce::File> references;

    for (const auto& c : cases)
    {
        const auto folder = dir / c.name;
        ASSERT_TRUE (folder.createDirectory());
        juce::String playlist ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n");

        int index = 0;
        for (const auto& part : { c.first, c.second })
        {
            const auto name = "part" + juce::String (index++) + ".ts";
            auto options = aacAt (128);
            options.addArray ({ "-f", "mpegts" });
            ASSERT_TRUE (makeMedia (folder.getChildFile (name), steppedProgramme ({ { part.dbfs, 6.0 } }, part.channels, part.rate), options));
            playlist << (index > 1 ? "#EXT-X-DISCONTINUITY\n" : "") << "#EXTINF:6.0,\n" << name << "\n";
        }
        playlist << "#EXT-X-ENDLIST\n";
        folder.getChildFile ("index.m3u8").replaceWithText (playlist);

        // The reference: both parts decoded, each converted to the first's format, joined.
        const auto joined = folder.getChildFile ("joined.wav");
        const auto layout = c.first.channels == 1 ? "mono" : "stereo";
        ASSERT_TRUE (joinConverted ({ folder.getChildFile ("part0.ts"), folder.getChildFile ("part1.ts") },
                                    c.first.rate, layout, joined));
        references.push_back (joined);

        Played road;
        road.decoder = std::make_unique<StreamDecoder>();
        road.name = c.name;
        road.url = server.url (juce::String (c.name) + "/index.m3u8");
        roads.push_back (std::move (road));
    }

    for (auto& road : roads)
        road.start();
    std::vector<uint64_t> drained;
    for (auto& road : roads)
        drained.push_back (drainUntil (*road.analyzer, [&] { return ! road.decoder->isThreadRunning(); }, 60000));

    for (size_t i = 0; i < roads.size(); ++i)
    {
        SCOPED_TRACE (cases[i].name);
        Reference reference;
        ASSERT_TRUE (measureWithFfmpeg (references[i].getFullPathName(), reference));
        // Every frame of both parts, converted, once.
        EXPECT_EQ (drained[i], reference.frames);

        const auto& analyzer = *roads[i].analyzer;
        EXPECT_EQ (analyzer.getSampleRate(), (uint32_t) cases[i].first.rate);
        EXPECT_EQ (analyzer.getNumChannels(), (uint32_t) cases[i].first.channels);
        EXPECT_EQ (analyzer.getDroppedFrameCount(), 0u);
        EXPECT_NEAR (analyzer.getReadings().integratedLufs, reference.integrated, 0.2);
    }
}
