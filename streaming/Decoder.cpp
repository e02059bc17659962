#include "Decoder.h"

#include "FFmpegLoader.h"

Decoder::~Decoder()
{
    // The kinds' status texts no longer matter here: only the thread must be gone or handed off.
    (void) worker.stop (defaultStopWaitMs);
}

bool Decoder::isFFmpegAvailable()
{
    return FFmpegLoader::isAvailable() || FFmpegLoader::tryLoad();
}

void Decoder::openAsync (const std::string& url, DecoderStart start)
{
    stopDecoding();
    report->facts.beginRun();

    report->sampleRate.store (0, std::memory_order_release);
    report->numChannels.store (0, std::memory_order_release);
    report->state.store ((int32_t) DecoderState::Connecting, std::memory_order_release);
    report->statusWord.store (getConnectingStatus(), std::memory_order_release);

    auto session = std::make_shared<DecoderSession> (analyzer);
    worker.start (getThreadName(), session, makeRun (url, start, session, report));
}

void Decoder::requestStop() noexcept
{
    worker.requestStop();
}

bool Decoder::stopDecoding (int maxWaitMs)
{
    const bool ended = worker.stop (maxWaitMs);

    // The worker reports no more: a run it left in progress ends here.
    report->statusWord.store (getStatusAfterStop (report->statusWord.load (std::memory_order_acquire)),
                              std::memory_order_release);
    report->state.store ((int32_t) DecoderState::Stopped, std::memory_order_release);
    return ended;
}
