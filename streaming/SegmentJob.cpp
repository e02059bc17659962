#include "SegmentJob.h"

#include "AnalyzerFeed.h"
#include "FFmpegAudioInput.h"
#include "FFmpegLoader.h"
#include "SegmentBytes.h"

namespace
{
    constexpr const char* segmentAnalyzeDuration = "2000000";   // microseconds
    constexpr const char* segmentProbeSize = "1000000";         // bytes
    // What an MPEG-TS header is found in (its tables stand at a segment's start), and what the
    // demuxer keeps as its seek-back buffer for the input's life: the probe size would be a
    // megabyte per stream, filled as the stream goes by.
    constexpr int64_t segmentHeaderProbeBytes = 65536;
}

juce::String SegmentStatus::positionOf (uint64_t word)
{
    return juce::String ((word >> positionShift) & fieldMask) + "/" + juce::String (word & fieldMask);
}

SegmentJob::SegmentJob (FFmpegLoader::Libraries& librariesToUse, std::shared_ptr<DecoderSession> sessionToUse,
                        std::shared_ptr<Decoder::Report> reportTo)
    : libraries (librariesToUse), session (std::move (sessionToUse)), report (std::move (reportTo))
{
}

bool SegmentJob::playInput (SegmentBytes& bytes, const char* demuxers)
{
    FFmpegAudioInput::Options options;
    options.dictionary = { { "protocol_whitelist", "none" }, { "format_whitelist", demuxers },
                           { "analyzeduration", segmentAnalyzeDuration }, { "probesize", segmentProbeSize } };

    options.headerProbeBytes = segmentHeaderProbeBytes;

    FFmpegAudioInput input (*libraries.getFunctions(), *libraries.getLayout(), *session, *feed);
    if (! input.open (bytes, options))
        return ! session->isStopRequested();

    setState (DecoderState::Decoding);
    publishFormat();
    for (;;)
    {
        int error = 0;
        const auto step = input.step (error);
        if (step == FFmpegAudioInput::Step::stopped)
            return false;
        if (step != FFmpegAudioInput::Step::decoded)
            break;
    }

    input.drain();
    publishFormat();
    return ! session->isStopRequested();
}

void SegmentJob::publishFormat()
{
    if (feed == nullptr || ! feed->hasFormat())
        return;
    session->ifGranted ([this]
    {
        report->sampleRate.store (feed->getSampleRate(), std::memory_order_release);
        report->numChannels.store (feed->getNumChannels(), std::memory_order_release);
    });
}

void SegmentJob::publishStatus (uint64_t word)
{
    session->ifGranted ([&] { report->statusWord.store (word, std::memory_order_release); });
}

void SegmentJob::setState (DecoderState state)
{
    session->ifGranted ([&] { report->state.store ((int32_t) state, std::memory_order_release); });
}

void SegmentJob::finishStopped (uint64_t stoppedWord)
{
    publishStatus (stoppedWord);
    setState (DecoderState::Stopped);
}

void SegmentJob::finishWithError()
{
    session->ifGranted ([this]
    {
        report->facts.httpError.store (downloader.getLastHttpStatus() >= 400, std::memory_order_relaxed);
        report->facts.failed.store (true, std::memory_order_release);
        report->state.store ((int32_t) DecoderState::Error, std::memory_order_release);
    });
}
