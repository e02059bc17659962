#include "AnalyzerFeed.h"

#include "FFmpegLoader.h"
#include "SampleConversion.h"

#include "analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr int minSampleRate = 8000, maxSampleRate = 192000;
    constexpr int minChannels = 1, maxChannels = 64;
}

AnalyzerFeed::AnalyzerFeed (const FFmpegFunctions& functions, const FFmpegLayout& l, DecoderSession& s)
    : ff (functions), layout (l), session (s)
{
}

AnalyzerFeed::~AnalyzerFeed()
{
    freeResampler();
}

uint32_t AnalyzerFeed::plausibleRate (int rate) noexcept
{
    return rate >= minSampleRate && rate <= maxSampleRate ? (uint32_t) rate : 0;
}

int AnalyzerFeed::plausibleChannels (int channels) noexcept
{
    return channels >= minChannels && channels <= maxChannels ? channels : 0;
}

void AnalyzerFeed::setFormat (uint32_t rate, int channels)
{
    freeResampler();
    sampleRate = rate;
    numChannels = channels;
    session.withAnalyzer ([&] (LoudnessAnalyzer& analyzer)
    {
        // A reconnect in the same format measures on, so integrated keeps its history; where
        // this run's audio joins the last one's is no peak of the programme.
        if (keepAnalyzer && analyzer.isReady() && analyzer.getSampleRate() == rate
            && analyzer.getNumChannels() == (uint32_t) channels)
        {
            analyzer.markDiscontinuity();
            return;
        }
        analyzer.init (rate, (uint32_t) channels);
    });
}

void AnalyzerFeed::markDiscontinuity()
{
    session.withAnalyzer ([] (LoudnessAnalyzer& analyzer) { analyzer.markDiscontinuity(); });
}

bool AnalyzerFeed::deliver (const AVFrame* frame, int firstSample, double frameSeconds)
{
    const int numSamples = layout.numSamplesOf (frame);

    // Demuxers time only the first of the frames a packet of several holds (MPEG-TS): the
    // others follow on from it.
    const auto rate = plausibleRate (layout.sampleRateOf (frame));
    if (! std::isfinite (frameSeconds))
        frameSeconds = followingSeconds;
    followingSeconds = std::isfinite (frameSeconds) && rate > 0 ? frameSeconds + (double) numSamples / rate
                                                                : std::numeric_limits<double>::quiet_NaN();

    if (std::isfinite (skipBefore) && std::isfinite (frameSeconds))
    {
        const auto skip = rate > 0 ? std::ceil ((skipBefore - frameSeconds) * rate - 0.5) : 0.0;
        if (skip >= (double) numSamples)
            return ! session.isStopRequested();
        if (skip > 0.0)
            firstSample = std::max (firstSample, (int) skip);
        skipBefore = -std::numeric_limits<double>::infinity();
    }
    if (firstSample >= numSamples)
        return ! session.isStopRequested();

    const int format = layout.formatOf (frame);
    const int frameChannels = plausibleChannels (layout.channelsOf (frame));
    if (numSamples < 1 || frameChannels == 0 || ! SampleConversion::isSupported (format))
        return ! session.isStopRequested();

    // A stream whose parameters gave no rate is measured at its first frame's.
    const auto frameRate = plausibleRate (layout.sampleRateOf (frame));
    if (! hasFormat())
    {
        if (frameRate == 0)
            return ! session.isStopRequested();
        setFormat (frameRate, frameChannels);
    }

    const bool sameFormat = (frameRate == 0 || frameRate == sampleRate) && frameChannels == numChannels;
    if (sameFormat)
    {
        // Back to the measured format: what the resampler still holds comes first.
        if (resampler != nullptr && ! finish())
            return false;
        return deliverDirect (frame, format, numSamples, firstSample, frameSeconds);
    }

    if (std::isfinite (frameSeconds) && frameRate > 0)
        markBreaksBefore (frameSeconds + (double) numSamples / frameRate);
    return deliverResampled (frame, format, (int) frameRate, frameChannels, numSamples, firstSample);
}

bool AnalyzerFeed::deliverDirect (const AVFrame* frame, int format, int numSamples, int firstSample, double frameSeconds)
{
    const auto needed = (size_t) numSamples * (size_t) numChannels;
    if (buffer.size() < needed)
        buffer.resize (needed);

    const int numPlanes = layout.numPlanesOf (frame, SampleConversion::isPlanar (format));
    if (! SampleConversion::toInterleavedFloat (format, layout.planesOf (frame), numPlanes, layout.channelsOf (frame),
                                                numSamples, buffer.data(), numChannels))
        return ! session.isStopRequested();

    const auto* first = buffer.data() + (size_t) firstSample * (size_t) numChannels;
    const auto count = (uint64_t) (numSamples - firstSample);
    if (scheduledBreaks.empty() || ! std::isfinite (frameSeconds))
        return push (first, count);
    return pushAcrossBreaks (first, count, frameSeconds + (double) firstSample / sampleRate);
}

void AnalyzerFeed::scheduleBreak (double mediaSeconds, const BreakMark& mark)
{
    if (! std::isfinite (mediaSeconds) || scheduledBreaks.size() >= maxScheduledBreaks)
        return;

    // After every mark at the same time, so a break that ends where the next starts ends first
    // when it was scheduled first.
    const auto at = std::upper_bound (scheduledBreaks.begin(), scheduledBreaks.end(), mediaSeconds,
                                      [] (double t, const auto& entry) { return t < entry.first; });
    scheduledBreaks.insert (at, { mediaSeconds, mark });
}

void AnalyzerFeed::markBreaksBefore (double seconds)
{
    auto due = scheduledBreaks.begin();
    for (; due != scheduledBreaks.end() && due->first < seconds; ++due)
        session.withAnalyzer ([&] (LoudnessAnalyzer& analyzer) { analyzer.markBreak (due->second); });
    scheduledBreaks.erase (scheduledBreaks.begin(), due);
}

bool AnalyzerFeed::pushAcrossBreaks (const float* interleaved, uint64_t numFrames, double firstSeconds)
{
    // Split where each mark falls, so the analyzer gets it before exactly the sample it names.
    uint64_t done = 0;
    while (! scheduledBreaks.empty())
    {
        const auto offset = (scheduledBreaks.front().first - firstSeconds) * sampleRate;
        if (offset >= (double) numFrames - 0.5)
            break;
        const auto at = std::max (done, (uint64_t) std::max (0.0, std::round (offset)));
        if (at > done && ! push (interleaved + done * (uint64_t) numChannels, at - done))
            return false;
        done = at;
        markBreaksBefore (scheduledBreaks.front().first + 0.5 / sampleRate);
    }
    return push (interleaved + done * (uint64_t) numChannels, numFrames - done);
}

bool AnalyzerFeed::prepareResampler (int format, int rate, int channels)
{
    if (resampler != nullptr && format == resamplerFormat && rate == resamplerRate && channels == resamplerChannels)
        return true;

    if (resampler != nullptr && ! finish())
        return false;

    AVChannelLayout inLayout {}, outLayout {};
    ff.av_channel_layout_default (&inLayout, channels);
    ff.av_channel_layout_default (&outLayout, numChannels);

    if (ff.swr_alloc_set_opts2 (&resampler, &outLayout, AV_SAMPLE_FMT_FLT, (int) sampleRate,
                                &inLayout, (AVSampleFormat) format, rate, 0, nullptr) < 0
        || resampler == nullptr || ff.swr_init (resampler) < 0)
    {
        freeResampler();
        return false;
    }

    resamplerFormat = format;
    resamplerRate = rate;
    resamplerChannels = channels;
    return true;
}

bool AnalyzerFeed::deliverResampled (const AVFrame* frame, int format, int rate, int channels, int numSamples,
                                     int firstSample)
{
    if (! prepareResampler (format, rate, channels))
        return ! session.isStopRequested();   // frames that cannot be converted are skipped

    const int capacity = ff.swr_get_out_samples (resampler, numSamples);
    if (capacity <= 0)
        return ! session.isStopRequested();

    const auto needed = (size_t) capacity * (size_t) numChannels;
    if (buffer.size() < needed)
        buffer.resize (needed);

    auto* out = reinterpret_cast<uint8_t*> (buffer.data());
    auto** in = const_cast<const uint8_t**> (layout.planesOf (frame));
    const int converted = ff.swr_convert (resampler, &out, capacity, in, numSamples);
    // Samples to skip are counted at the input rate; the resampler's delay makes this approximate.
    const auto skipped = juce::jmin (converted, (int) ((int64_t) firstSample * (int64_t) sampleRate / juce::jmax (1, rate)));
    if (converted - skipped <= 0)
        return ! session.isStopRequested();

    return push (buffer.data() + (size_t) skipped * (size_t) numChannels, (uint64_t) (converted - skipped));
}

bool AnalyzerFeed::finish()
{
    if (resampler == nullptr)
        return ! session.isStopRequested();

    bool ok = true;
    const int capacity = ff.swr_get_out_samples (resampler, 0);
    if (capacity > 0)
    {
        const auto needed = (size_t) capacity * (size_t) numChannels;
        if (buffer.size() < needed)
            buffer.resize (needed);

        auto* out = reinterpret_cast<uint8_t*> (buffer.data());
        const int flushed = ff.swr_convert (resampler, &out, capacity, nullptr, 0);
        if (flushed > 0)
            ok = push (buffer.data(), (uint64_t) flushed);
    }

    freeResampler();
    return ok;
}

void AnalyzerFeed::freeResampler()
{
    if (resampler != nullptr)
        ff.swr_free (&resampler);
    resampler = nullptr;
    resamplerFormat = -1;
    resamplerRate = resamplerChannels = 0;
}

bool AnalyzerFeed::push (const float* interleaved, uint64_t numFrames)
{
    framesDecoded += numFrames;

    // Only the brief check-and-copy holds the analyzer; the wait for room is outside it, so
    // init, reset and the owner's revoke never wait behind a full ring.
    while (numFrames > 0)
    {
        uint64_t pushed = 0;
        const bool lent = session.withAnalyzer ([&] (LoudnessAnalyzer& analyzer)
        {
            if (analyzer.getNumChannels() != (uint32_t) numChannels)
                return;
            analyzer.fitRingToBacklog();
            pushed = std::min (analyzer.getFreeFrameCount(), numFrames);
            if (pushed > 0)
            {
                analyzer.pushSamples (interleaved, pushed);
                // Counted while the analyzer is lent, so a revoked run never counts.
                if (sharedCount != nullptr)
                    sharedCount->fetch_add (pushed, std::memory_order_relaxed);
            }
        });

        if (! lent)
            return ! session.isStopRequested();   // nothing to measure into: decode on

        interleaved += pushed * (uint64_t) numChannels;
        numFrames -= pushed;

        // Room comes back at the pace the audio is measured: waking for less than a tenth of a
        // second's room only costs wake-ups, which add up over many streams held at their backlog.
        if (numFrames > 0 && ! session.pause (waitForRoomMs))
            return false;
    }
    return ! session.isStopRequested();
}
