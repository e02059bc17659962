#include "BreakMeter.h"

#include "WeightedState.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
    constexpr double noValue = LoudnessReadings::noValue;

    double finiteOr (double value, double fallback) noexcept
    {
        return std::isfinite (value) ? value : fallback;
    }

    double peakDb (float linear) noexcept
    {
        return linear > 0.0f ? finiteOr (20.0 * std::log10 ((double) linear), noValue) : noValue;
    }

    double query (int (*read) (ebur128_state*, double*), ebur128_state* state) noexcept
    {
        double value = noValue;
        if (state == nullptr || read (state, &value) != EBUR128_SUCCESS)
            return noValue;
        return finiteOr (value, noValue);
    }

    // Short-term windows that reach back into the break just ended are not the programme's.
    constexpr double shortTermWindowSeconds = 3.0;
}

BreakMeter::~BreakMeter()
{
    destroy (running.state);
    destroy (programmeState);
}

void BreakMeter::destroy (ebur128_state*& state) noexcept
{
    if (state != nullptr)
        ebur128_destroy (&state);
    state = nullptr;
}

ebur128_state* BreakMeter::makeState (int mode) const
{
    return createWeightedState (rate, channels, mode);
}

void BreakMeter::prepare (uint32_t sampleRate, uint32_t numChannels)
{
    rate = sampleRate;
    channels = numChannels;
    hopFrames = std::max<uint64_t> (1, (uint64_t) rate * hopMs / 1000);
    longestFrames = (uint64_t) (longestBreakSeconds * rate);
    framesSeen = 0;
    restart();
}

void BreakMeter::restart()
{
    destroy (running.state);
    destroy (programmeState);
    running = {};
    startPending = false;
    carriedPeak = 0.0f;
    programmePeak = 0.0f;
    programmeMaxShortTerm = noValue;
    programmeFrozen = false;
    shortTermFramesToSkip = 0;
    inBreak.store (false, std::memory_order_relaxed);
    ownProgramme.store (false, std::memory_order_release);
}

uint64_t BreakMeter::framesUntilDue (bool endOnItsWay) const noexcept
{
    if (! inBreak.load (std::memory_order_relaxed))
        return UINT64_MAX;
    const auto limit = running.plannedFrames > 0 && ! endOnItsWay ? running.plannedFrames : longestFrames;
    return running.frames < limit ? limit - running.frames : 0;
}

void BreakMeter::process (const float* interleaved, uint64_t numFrames)
{
    framesSeen += numFrames;
    shortTermFramesToSkip -= std::min (shortTermFramesToSkip, numFrames);

    if (inBreak.load (std::memory_order_relaxed))
    {
        // In hops, so the maxima are read every hopMs of the break's own audio.
        while (numFrames > 0 && running.state != nullptr)
        {
            const auto run = std::min (numFrames, hopFrames - running.framesIntoHop);
            if (ebur128_add_frames_float (running.state, interleaved, (size_t) run) != EBUR128_SUCCESS)
                break;
            interleaved += run * channels;
            numFrames -= run;
            running.frames += run;
            running.framesIntoHop += run;
            if (running.framesIntoHop == hopFrames)
                readHop();
        }
        return;
    }

    if (programmeState != nullptr)
        ebur128_add_frames_float (programmeState, interleaved, (size_t) numFrames);
}

void BreakMeter::readHop()
{
    running.framesIntoHop = 0;
    running.maxMomentary = std::max (running.maxMomentary, query (ebur128_loudness_momentary, running.state));
    running.maxShortTerm = std::max (running.maxShortTerm, query (ebur128_loudness_shortterm, running.state));
}

void BreakMeter::apply (const BreakMark& mark, float spanPeak)
{
    // The span goes on unless this mark cuts it.
    carriedPeak = std::max (carriedPeak, spanPeak);
    const bool inProgress = inBreak.load (std::memory_order_relaxed);

    // An end without a break (one already closed by its length, say), or a start within one,
    // changes nothing: the break in progress goes on until its own end.
    if (mark.kind == BreakMark::Kind::start && ! inProgress)
    {
        pendingStart = mark;
        startPending = true;
    }
    else if (mark.kind == BreakMark::Kind::end && startPending)
    {
        startPending = false;
    }
    else if (mark.kind == BreakMark::Kind::end && inProgress)
    {
        endBreak (0.0f);
    }
}

void BreakMeter::beginBreak (double mainIntegrated, float spanPeak)
{
    startPending = false;
    const auto programmeSpan = std::max (std::exchange (carriedPeak, 0.0f), spanPeak);

    // The programme the break interrupts: the meter's own after an earlier break, else the
    // analyzer's since its start.
    const bool own = programmeState != nullptr;
    const auto integrated = own ? query (ebur128_loudness_global, programmeState) : mainIntegrated;
    programmePeak = std::max (programmePeak, programmeSpan);
    publishProgrammeValues (integrated, peakDb (programmePeak), programmeMaxShortTerm);
    programmeFrozen = true;
    destroy (programmeState);

    const auto& mark = pendingStart;
    running = {};
    running.state = makeState (EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
    running.programmeIntegrated = integrated;
    if (mark.plannedSeconds > 0.0 && std::isfinite (mark.plannedSeconds))
        running.plannedFrames = (uint64_t) std::llround (std::min (mark.plannedSeconds, longestBreakSeconds) * rate);
    running.startSeconds = rate > 0 ? (double) framesSeen / rate : 0.0;
    running.startDateMs = mark.startDateMs;
    inBreak.store (true, std::memory_order_relaxed);
}

void BreakMeter::endBreak (float spanPeak)
{
    // A break that ends between two hops still has its last part read.
    if (running.framesIntoHop > 0)
        readHop();

    BreakReport report;
    report.number = breaksEnded.load (std::memory_order_relaxed) + 1;
    report.startSeconds = running.startSeconds;
    report.durationSeconds = rate > 0 ? (double) running.frames / rate : 0.0;
    report.integratedLufs = query (ebur128_loudness_global, running.state);
    report.maxMomentaryLufs = running.maxMomentary;
    report.maxShortTermLufs = running.maxShortTerm;
    report.truePeakDbtp = peakDb (std::max (std::exchange (carriedPeak, 0.0f), spanPeak));
    report.programmeIntegratedLufs = running.programmeIntegrated;
    report.startDateMs = running.startDateMs;
    destroy (running.state);
    running = {};

    // The programme that follows starts afresh.
    programmeState = makeState (EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
    programmePeak = 0.0f;
    programmeMaxShortTerm = noValue;
    programmeFrozen = false;
    shortTermFramesToSkip = (uint64_t) (shortTermWindowSeconds * rate);
    publishProgrammeValues (noValue, noValue, noValue);

    inBreak.store (false, std::memory_order_relaxed);
    log (report);
}

void BreakMeter::noteShortTerm (double shortTermLufs) noexcept
{
    if (! programmeFrozen && shortTermFramesToSkip == 0)
        programmeMaxShortTerm = std::max (programmeMaxShortTerm, shortTermLufs);
}

void BreakMeter::publishProgramme (float spanPeakSoFar)
{
    if (programmeFrozen || programmeState == nullptr)
        return;

    publishProgrammeValues (query (ebur128_loudness_global, programmeState),
                            peakDb (std::max ({ programmePeak, carriedPeak, spanPeakSoFar })),
                            programmeMaxShortTerm);
}

void BreakMeter::publishProgrammeValues (double integrated, double truePeak, double maxShortTerm) noexcept
{
    programmeIntegratedValue.store (integrated, std::memory_order_relaxed);
    programmeTruePeakValue.store (truePeak, std::memory_order_relaxed);
    programmeMaxShortTermValue.store (maxShortTerm, std::memory_order_relaxed);
    ownProgramme.store (true, std::memory_order_release);
}

bool BreakMeter::readProgramme (Programme& out) const noexcept
{
    if (! ownProgramme.load (std::memory_order_acquire))
        return false;

    out.integratedLufs = programmeIntegratedValue.load (std::memory_order_relaxed);
    out.truePeakDbtp = programmeTruePeakValue.load (std::memory_order_relaxed);
    out.maxShortTermLufs = programmeMaxShortTermValue.load (std::memory_order_relaxed);
    return true;
}

void BreakMeter::log (const BreakReport& report) noexcept
{
    auto& entry = logged[(report.number - 1) % logSize];
    // Marked empty while it is rewritten, and each field released: a reader that sees any new
    // field sees the mark too, so it never takes a half-written entry as whole.
    entry.number.store (0, std::memory_order_relaxed);
    entry.startSeconds.store (report.startSeconds, std::memory_order_release);
    entry.durationSeconds.store (report.durationSeconds, std::memory_order_release);
    entry.integrated.store (report.integratedLufs, std::memory_order_release);
    entry.maxMomentary.store (report.maxMomentaryLufs, std::memory_order_release);
    entry.maxShortTerm.store (report.maxShortTermLufs, std::memory_order_release);
    entry.truePeak.store (report.truePeakDbtp, std::memory_order_release);
    entry.programme.store (report.programmeIntegratedLufs, std::memory_order_release);
    entry.startDateMs.store (report.startDateMs, std::memory_order_release);
    entry.number.store (report.number, std::memory_order_release);
    breaksEnded.store (report.number, std::memory_order_release);
}

bool BreakMeter::readBreak (uint64_t number, BreakReport& out) const noexcept
{
    if (number == 0)
        return false;

    const auto& entry = logged[(number - 1) % logSize];
    if (entry.number.load (std::memory_order_acquire) != number)
        return false;

    out.number = number;
    out.startSeconds = entry.startSeconds.load (std::memory_order_acquire);
    out.durationSeconds = entry.durationSeconds.load (std::memory_order_acquire);
    out.integratedLufs = entry.integrated.load (std::memory_order_acquire);
    out.maxMomentaryLufs = entry.maxMomentary.load (std::memory_order_acquire);
    out.maxShortTermLufs = entry.maxShortTerm.load (std::memory_order_acquire);
    out.truePeakDbtp = entry.truePeak.load (std::memory_order_acquire);
    out.programmeIntegratedLufs = entry.programme.load (std::memory_order_acquire);
    out.startDateMs = entry.startDateMs.load (std::memory_order_acquire);

    // Rewritten meanwhile by a later break: what was read may be mixed.
    return entry.number.load (std::memory_order_relaxed) == number;
}
