#include "LoudnessAnalyzer.h"

#include "ChannelLayout.h"
#include "WeightedState.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
    // Only the switching threads (init, reset, destructor) ever wait, and for at most a grace
    // period or one call in flight: nap rather than spin so the waiting thread leaves the core
    // to the calls it waits for.
    void nap() { std::this_thread::sleep_for (std::chrono::microseconds (100)); }

    double finiteOr (double value, double fallback) noexcept
    {
        return std::isfinite (value) ? value : fallback;
    }

    double toDb (float linearMax) noexcept
    {
        return linearMax > 0.0f ? 20.0 * std::log10 ((double) linearMax) : LoudnessAnalyzer::noValue;
    }
}

class LoudnessAnalyzer::CallGuard
{
public:
    explicit CallGuard (const LoudnessAnalyzer& a) noexcept : owner (a)
    {
        // Counted before the gate is tested: a writer that closed the gate and then
        // sees zero knows every later caller will find the gate closed.
        owner.callsInProgress.fetch_add (1, std::memory_order_seq_cst);
        open = owner.ready.load (std::memory_order_seq_cst);
    }

    ~CallGuard()                       { owner.callsInProgress.fetch_sub (1, std::memory_order_release); }
    explicit operator bool() const     { return open; }

private:
    const LoudnessAnalyzer& owner;
    bool open = false;

    JUCE_DECLARE_NON_COPYABLE (CallGuard)
};

class LoudnessAnalyzer::SwitchTurn
{
public:
    explicit SwitchTurn (LoudnessAnalyzer& a) noexcept : owner (a)
    {
        const auto ticket = owner.nextSwitchTicket.fetch_add (1, std::memory_order_relaxed);
        while (owner.switchTicketServed.load (std::memory_order_acquire) != ticket)
            nap();
    }

    ~SwitchTurn()   { owner.switchTicketServed.fetch_add (1, std::memory_order_release); }

private:
    LoudnessAnalyzer& owner;

    JUCE_DECLARE_NON_COPYABLE (SwitchTurn)
};

LoudnessAnalyzer::LoudnessAnalyzer()
{
    resetReadings();
}

LoudnessAnalyzer::~LoudnessAnalyzer()
{
    const SwitchTurn turn (*this);
    closeGateAndWait (resetGraceMs);
    destroyState();
}

void LoudnessAnalyzer::closeGateAndWait (int graceMs)
{
    ready.store (false, std::memory_order_seq_cst);
    std::this_thread::sleep_for (std::chrono::milliseconds (graceMs));

    while (callsInProgress.load (std::memory_order_seq_cst) != 0)
        nap();
}

void LoudnessAnalyzer::destroyState()
{
    if (ebur128State != nullptr)
        ebur128_destroy (&ebur128State);

    ebur128State = nullptr;
}

bool LoudnessAnalyzer::init (uint32_t newSampleRate, uint32_t newNumChannels)
{
    const SwitchTurn turn (*this);
    closeGateAndWait (initGraceMs);
    destroyState();
    return createState (newSampleRate, newNumChannels, Ring::empty);
}

void LoudnessAnalyzer::reset()
{
    LoudnessAnalyzer* const self[] { this };
    resetTogether (self);
}

void LoudnessAnalyzer::resetTogether (std::span<LoudnessAnalyzer* const> analyzers)
{
    // Turns are taken in the given order and only here more than one at a time, so no two
    // threads can each hold a turn the other waits for.
    std::vector<std::unique_ptr<SwitchTurn>> turns;
    turns.reserve (analyzers.size());
    for (auto* analyzer : analyzers)
    {
        turns.push_back (std::make_unique<SwitchTurn> (*analyzer));
        analyzer->ready.store (false, std::memory_order_seq_cst);
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (resetGraceMs));

    for (auto* analyzer : analyzers)
    {
        while (analyzer->callsInProgress.load (std::memory_order_seq_cst) != 0)
            nap();

        if (analyzer->ebur128State != nullptr)
        {
            const auto rate = analyzer->sampleRate.load (std::memory_order_relaxed);
            const auto channels = analyzer->numChannels.load (std::memory_order_relaxed);
            analyzer->destroyState();
            // The audio waiting is the programme that follows, not part of what was measured.
            analyzer->createState (rate, channels, Ring::keep);
        }
    }
}

bool LoudnessAnalyzer::createState (uint32_t rate, uint32_t channels, Ring contents)
{
    if (rate == 0 || channels == 0)
        return false;

    numChannels.store (channels, std::memory_order_release);
    sampleRate.store (rate, std::memory_order_release);

    startGrid (rate);
    range.clear();
    integrated.clear();
    ebur128State = createWeightedState (rate, channels, grid.stepMs != 0 ? gridStateMode : stateMode);
    if (ebur128State == nullptr)
        return false;

    // A reset keeps the format the meter was prepared for: it only starts afresh.
    if (contents == Ring::keep)
        truePeakMeter.reset();
    else
        truePeakMeter.prepare (rate, channels);
    resetReadings();
    if (contents == Ring::empty)
    {
        const auto samples = ringSamplesFor (rate, channels);
        if (! ring.reserve ((size_t) samples))
        {
            destroyState();
            ringSize.store (0, std::memory_order_relaxed);
            return false;
        }
        ringSize.store (samples, std::memory_order_relaxed);
        breakMeter.prepare (rate, channels);
        marksWritten.store (0, std::memory_order_relaxed);
        marksRead.store (0, std::memory_order_relaxed);
        fifoWritePos.store (0, std::memory_order_relaxed);
        fifoReadPos.store (0, std::memory_order_relaxed);
        framesPushed.store (0, std::memory_order_relaxed);
        framesDrained = 0;
        discontinuityAt.store (noDiscontinuity, std::memory_order_relaxed);
    }
    else
    {
        breakMeter.restart();
    }
    measuredFrames.store (0, std::memory_order_relaxed);
    quietFrames.store (0, std::memory_order_relaxed);

    ready.store (true, std::memory_order_seq_cst);
    return true;
}

void LoudnessAnalyzer::startGrid (uint32_t rate)
{
    // libebur128's momentary and short-term windows are 4 and 30 of its 100 ms hops, and its
    // window query takes whole milliseconds: a step must be whole frames that tile the hop.
    const uint64_t hopFrames = ((uint64_t) rate + 5) / 10;
    grid = {};

    for (const unsigned long ms : { (unsigned long) readingStepMs, 20ul, 25ul, 50ul })
    {
        const auto frames = (uint64_t) rate * ms / 1000;
        if ((uint64_t) rate * ms % 1000 == 0 && frames * (100 / ms) == hopFrames)
        {
            grid.stepMs = ms;
            grid.stepFrames = frames;
            grid.stepsPerGatingBlock = 100 / ms;
            grid.momentarySteps = 400 / ms;
            grid.shortTermSteps = 3000 / ms;
            break;
        }
    }

    if (grid.stepMs == 0)
        grid.stepFrames = hopFrames;

    grid.primingFramesLeft = TruePeakMeter::primingFramesFor (rate);

    grid.stepsPerSlowReading = grid.stepsPerGatingBlock * (uint64_t) (slowReadingMs / 100);
}

void LoudnessAnalyzer::resetReadings()
{
    publishReadings ({});
}

LoudnessAnalyzer::Readings LoudnessAnalyzer::getReadings() const noexcept
{
    Readings r;
    for (size_t i = 0; i < ReadingTable::size; ++i)
        r.*ReadingTable::rows[i].value = readingValues[i].load (std::memory_order_relaxed);
    for (size_t c = 0; c < r.channelPeakDb.size(); ++c)
        r.channelPeakDb[c] = channelPeakValues[c].load (std::memory_order_relaxed);
    return r;
}

void LoudnessAnalyzer::publishReadings (const Readings& r) noexcept
{
    for (size_t i = 0; i < ReadingTable::size; ++i)
        readingValues[i].store (r.*ReadingTable::rows[i].value, std::memory_order_relaxed);
    for (size_t c = 0; c < r.channelPeakDb.size(); ++c)
        channelPeakValues[c].store (r.channelPeakDb[c], std::memory_order_relaxed);
}

void LoudnessAnalyzer::process (const float* interleaved, uint64_t numFrames)
{
    const CallGuard guard (*this);
    if (guard)
        measureBlock (interleaved, numFrames);
}

void LoudnessAnalyzer::measureBlock (const float* interleaved, uint64_t numFrames)
{
    if (interleaved == nullptr || numFrames == 0 || ebur128State == nullptr)
        return;

    const auto channels = numChannels.load (std::memory_order_relaxed);
    countQuietFrames (interleaved, numFrames, channels);
    // One writer (this thread), so a plain load and store suffice.
    measuredFrames.store (measuredFrames.load (std::memory_order_relaxed) + numFrames, std::memory_order_relaxed);

    truePeakMeter.clearSamplePeaks();
    // In runs that end on the grid, so each reading is taken at its point of audio time.
    while (numFrames > 0)
    {
        const auto priming = grid.primingFramesLeft > 0;
        const auto run = std::min ({ numFrames, grid.stepFrames - grid.framesIntoStep,
                                     priming ? grid.primingFramesLeft : numFrames });
        if (ebur128_add_frames_float (ebur128State, interleaved, (size_t) run) != EBUR128_SUCCESS)
            break;

        truePeakMeter.process (interleaved, run, ! priming);
        breakMeter.process (interleaved, run);
        grid.primingFramesLeft -= priming ? run : 0;

        interleaved += run * channels;
        numFrames -= run;
        grid.framesIntoStep += run;
        grid.behind = true;

        if (grid.framesIntoStep == grid.stepFrames)
            readAtStep();
    }

    publishSamplePeaks (channels);
}

void LoudnessAnalyzer::publishSamplePeaks (uint32_t channels)
{
    // The block's, as the true-peak meter saw them (NaN never raises them).
    const auto peakChannels = std::min<uint32_t> (channels, (uint32_t) maxPeakChannels);
    float maxima[maxPeakChannels] = {};
    for (uint32_t c = 0; c < peakChannels; ++c)
    {
        maxima[c] = truePeakMeter.getSamplePeak (c);
        channelPeakValues[c].store (toDb (maxima[c]), std::memory_order_relaxed);
    }

    published<ReadingTable::indexOf (&Readings::peakLeftDb)>().store (toDb (maxima[0]), std::memory_order_relaxed);
    published<ReadingTable::indexOf (&Readings::peakRightDb)>().store (toDb (channels >= 2 ? maxima[1] : maxima[0]), std::memory_order_relaxed);
}

void LoudnessAnalyzer::countQuietFrames (const float* interleaved, uint64_t numFrames, uint32_t channels)
{
    // From the end: only the last frame with sound matters, and a quiet block is read once.
    for (uint64_t i = numFrames; i-- > 0;)
    {
        const auto* frame = interleaved + i * channels;
        for (uint32_t c = 0; c < channels; ++c)
            if (std::abs (frame[c]) > Silence::thresholdLinear)
            {
                quietFrames.store (numFrames - 1 - i, std::memory_order_relaxed);
                return;
            }
    }

    quietFrames.store (quietFrames.load (std::memory_order_relaxed) + numFrames, std::memory_order_relaxed);
}

void LoudnessAnalyzer::readAtStep()
{
    grid.framesIntoStep = 0;
    ++grid.stepCount;

    readStepLoudness();

    // Integrated changes only when a gating block completes, on these steps.
    if (grid.stepCount % grid.stepsPerGatingBlock == 0)
    {
        auto& publishedIntegrated = published<ReadingTable::indexOf (&Readings::integratedLufs)>();
        if (grid.stepMs == 0)
            measure (ebur128_loudness_global, publishedIntegrated);
        else
            publishedIntegrated.store (finiteOr (integrated.getIntegrated(), noValue), std::memory_order_relaxed);
        breakMeter.publishProgramme (truePeakMeter.getSpanPeak());
    }

    if (grid.stepCount % grid.stepsPerSlowReading == 0)
    {
        readSlowReadings();
        grid.behind = false;
    }
}

void LoudnessAnalyzer::readStepLoudness()
{
    if (grid.stepMs == 0)
    {
        const auto m = measure (ebur128_loudness_momentary, published<ReadingTable::indexOf (&Readings::momentaryLufs)>());
        raiseMaxima (m, measure (ebur128_loudness_shortterm, published<ReadingTable::indexOf (&Readings::shortTermLufs)>()));
        return;
    }

    // The step's mean weighted energy, back from libebur128's loudness of the window.
    double stepLoudness = 0.0;
    if (ebur128_loudness_window (ebur128State, grid.stepMs, &stepLoudness) != EBUR128_SUCCESS)
        return;

    grid.newestStep = (grid.newestStep + 1) % ReadingGrid::maxSteps;
    grid.stepEnergies[grid.newestStep] = std::isfinite (stepLoudness) ? std::pow (10.0, (stepLoudness + 0.691) / 10.0) : 0.0;

    const auto energyOfLast = [this] (size_t steps)
    {
        // Newest first, back to the ring's start and on from its end: no division per step.
        double sum = 0.0;
        const auto beforeWrap = std::min (steps, grid.newestStep + 1);
        for (size_t i = 0; i < beforeWrap; ++i)
            sum += grid.stepEnergies[grid.newestStep - i];
        for (size_t i = 0; i < steps - beforeWrap; ++i)
            sum += grid.stepEnergies[ReadingGrid::maxSteps - 1 - i];
        return sum / (double) steps;
    };
    const auto loudness = [] (double energy)
    {
        return energy > 0.0 ? finiteOr (10.0 * std::log10 (energy) - 0.691, noValue) : noValue;
    };

    const auto shortTermEnergy = energyOfLast (grid.shortTermSteps);
    const auto momentaryEnergy = energyOfLast (grid.momentarySteps);
    // At every 100 ms hop, a gating block (the momentary window) once 400 ms have been heard and
    // a short-term value for the range once a whole 3 s window has.
    if (grid.stepCount % grid.stepsPerGatingBlock == 0)
    {
        if (grid.stepCount >= grid.momentarySteps)
            integrated.add (momentaryEnergy);
        if (grid.stepCount >= grid.shortTermSteps)
            range.add (shortTermEnergy);
    }

    const auto m = loudness (momentaryEnergy);
    const auto s = loudness (shortTermEnergy);
    published<ReadingTable::indexOf (&Readings::momentaryLufs)>().store (m, std::memory_order_relaxed);
    published<ReadingTable::indexOf (&Readings::shortTermLufs)>().store (s, std::memory_order_relaxed);
    raiseMaxima (m, s);
}

void LoudnessAnalyzer::readSlowReadings()
{
    auto& publishedRange = published<ReadingTable::indexOf (&Readings::loudnessRange)>();
    if (grid.stepMs != 0)
        publishedRange.store (range.getRange(), std::memory_order_relaxed);
    else if (double lra = 0.0; ebur128_loudness_range (ebur128State, &lra) == EBUR128_SUCCESS)
        publishedRange.store (finiteOr (lra, 0.0), std::memory_order_relaxed);

    // An excursion is counted where it starts; the readings that follow it over the limit are
    // the same excursion.
    const auto over = (double) truePeakMeter.takeRecentPeak() > truePeakLimit.load (std::memory_order_relaxed);
    if (over && ! grid.overLimit)
        truePeakOvers.store (truePeakOvers.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    grid.overLimit = over;

    const auto highest = (double) truePeakMeter.getHighestPeak();
    published<ReadingTable::indexOf (&Readings::truePeakDb)>().store (highest > 0.0 ? finiteOr (20.0 * std::log10 (highest), noValue) : noValue,
                                              std::memory_order_relaxed);
}

void LoudnessAnalyzer::setTruePeakLimit (double dbtp) noexcept
{
    truePeakLimit.store (std::isfinite (dbtp) ? std::pow (10.0, dbtp / 20.0) : std::numeric_limits<double>::infinity(),
                         std::memory_order_relaxed);
}

double LoudnessAnalyzer::measure (int (*query) (ebur128_state*, double*), std::atomic<double>& reading)
{
    double value = noValue;
    if (query (ebur128State, &value) != EBUR128_SUCCESS)
        return noValue;

    value = finiteOr (value, noValue);
    reading.store (value, std::memory_order_relaxed);
    return value;
}

void LoudnessAnalyzer::raiseMaxima (double momentary, double shortTerm)
{
    auto& maxMomentary = published<ReadingTable::indexOf (&Readings::maxMomentaryLufs)>();
    if (momentary > maxMomentary.load (std::memory_order_relaxed))
        maxMomentary.store (momentary, std::memory_order_relaxed);

    auto& maxShortTerm = published<ReadingTable::indexOf (&Readings::maxShortTermLufs)>();
    if (shortTerm > maxShortTerm.load (std::memory_order_relaxed))
        maxShortTerm.store (shortTerm, std::memory_order_relaxed);

    breakMeter.noteShortTerm (shortTerm);
}

void LoudnessAnalyzer::flush()
{
    const CallGuard guard (*this);

    if (! guard || ebur128State == nullptr || ! grid.behind)
        return;

    if (grid.framesIntoStep != 0)
    {
        // On the grid short-term stays at the last step (at most readingStepMs ago): the state
        // keeps no window that long.
        const auto m = measure (ebur128_loudness_momentary, published<ReadingTable::indexOf (&Readings::momentaryLufs)>());
        raiseMaxima (m, grid.stepMs != 0 ? published<ReadingTable::indexOf (&Readings::shortTermLufs)>().load (std::memory_order_relaxed)
                                         : measure (ebur128_loudness_shortterm, published<ReadingTable::indexOf (&Readings::shortTermLufs)>()));
    }

    // Integrated is current already: it changes only on steps, when a gating block completes.
    readSlowReadings();
    breakMeter.publishProgramme (truePeakMeter.getSpanPeak());
    grid.behind = false;
}

void LoudnessAnalyzer::pushSamples (const float* interleaved, uint64_t numFrames)
{
    const CallGuard guard (*this);
    const auto channels = numChannels.load (std::memory_order_relaxed);

    if (! guard || interleaved == nullptr || numFrames == 0 || channels == 0)
        return;

    const uint64_t n = numFrames * channels;
    const uint64_t capacity = ringSize.load (std::memory_order_relaxed);
    uint64_t w = fifoWritePos.load (std::memory_order_relaxed);
    const uint64_t r = fifoReadPos.load (std::memory_order_acquire);
    const uint64_t used = (w + capacity - r) % capacity;
    const uint64_t freeSpace = capacity - 1 - used;

    if (n > freeSpace)
    {
        droppedFrames.fetch_add (numFrames, std::memory_order_relaxed);
        return;
    }

    // Two contiguous runs at most; the second starts at the wrap.
    const auto first = std::min<uint64_t> (n, capacity - w);
    std::copy_n (interleaved, first, ring.data() + w);
    std::copy_n (interleaved + first, n - first, ring.data());
    w = (w + n) % capacity;

    fifoWritePos.store (w, std::memory_order_release);
    framesPushed.store (framesPushed.load (std::memory_order_relaxed) + numFrames, std::memory_order_relaxed);
}

void LoudnessAnalyzer::markDiscontinuity()
{
    const CallGuard guard (*this);
    if (guard)
        discontinuityAt.store (framesPushed.load (std::memory_order_relaxed), std::memory_order_release);
}

int LoudnessAnalyzer::drainAndProcess (uint64_t maxFrames)
{
    const CallGuard guard (*this);
    const auto channels = numChannels.load (std::memory_order_relaxed);

    if (! guard || channels == 0)
        return 0;

    const uint64_t capacity = ringSize.load (std::memory_order_relaxed);
    const uint64_t w = fifoWritePos.load (std::memory_order_acquire);
    const uint64_t r = fifoReadPos.load (std::memory_order_relaxed);
    const uint64_t available = (w + capacity - r) % capacity;

    if (available == 0)
    {
        // Nothing follows for now: the programme may have ended between two reading steps.
        flush();
        return 0;
    }

    // maxFrames may be huge: compare in frames before multiplying.
    uint64_t n = maxFrames >= available ? available : std::min<uint64_t> (available, maxFrames * channels);
    n = std::min<uint64_t> (n, drainCapacity);
    n -= n % channels;

    if (n == 0)
        return 0;

    // In place: the producer's room ends before r, so nothing writes here meanwhile. Whole
    // frames either side of the wrap, as the ring holds whole frames.
    const auto first = std::min<uint64_t> (n, capacity - r);
    processAcrossMarks (ring.data() + r, first / channels);
    if (n > first)
        processAcrossMarks (ring.data(), (n - first) / channels);

    fifoReadPos.store ((r + n) % capacity, std::memory_order_release);
    return (int) (n / channels);
}

void LoudnessAnalyzer::processAcrossMarks (const float* interleaved, uint64_t numFrames)
{
    const auto channels = numChannels.load (std::memory_order_relaxed);
    auto at = framesDrained;   // frames through the ring before interleaved
    framesDrained += numFrames;

    // In runs between the points where something happens: a discontinuity, a break mark, a
    // break reaching its length. Each is acted on before the frame it applies to.
    for (;;)
    {
        const auto written = marksWritten.load (std::memory_order_acquire);
        auto read = marksRead.load (std::memory_order_relaxed);
        const auto discontinuity = discontinuityAt.load (std::memory_order_acquire);

        const auto framesTo = [at] (uint64_t position) { return position > at ? position - at : 0; };
        auto run = numFrames;
        if (discontinuity != noDiscontinuity)
            run = std::min (run, framesTo (discontinuity));
        if (read < written)
            run = std::min (run, framesTo (pendingMarks[read % maxPendingMarks].position));
        run = std::min (run, breakMeter.framesUntilDue (endMarkWaiting (written)));

        if (run > 0 && breakMeter.isStartPending())
            breakMeter.beginBreak (published<ReadingTable::indexOf (&Readings::integratedLufs)>().load (std::memory_order_relaxed),
                                   truePeakMeter.takeSpanPeak());
        // Not process(): a switch that closes the gate meanwhile waits for this drain, and the
        // block it took from the ring must be measured, not dropped at a second guard.
        measureBlock (interleaved, run);
        interleaved += run * channels;
        numFrames -= run;
        at += run;

        if (discontinuity != noDiscontinuity && discontinuity <= at)
        {
            grid.primingFramesLeft = TruePeakMeter::primingFramesFor (sampleRate.load (std::memory_order_relaxed));
            // Cleared unless the producer marked a later one meanwhile.
            auto reached = discontinuity;
            discontinuityAt.compare_exchange_strong (reached, noDiscontinuity, std::memory_order_acq_rel);
        }

        for (; read < written && pendingMarks[read % maxPendingMarks].position <= at; ++read)
            breakMeter.apply (pendingMarks[read % maxPendingMarks].mark, truePeakMeter.takeSpanPeak());
        marksRead.store (read, std::memory_order_release);

        if (breakMeter.framesUntilDue (endMarkWaiting (written)) == 0)
            breakMeter.closeOverdue (truePeakMeter.takeSpanPeak());

        if (numFrames == 0)
            return;
    }
}

bool LoudnessAnalyzer::endMarkWaiting (uint64_t written) const noexcept
{
    for (auto i = marksRead.load (std::memory_order_relaxed); i < written; ++i)
        if (pendingMarks[i % maxPendingMarks].mark.kind == BreakMark::Kind::end)
            return true;
    return false;
}

void LoudnessAnalyzer::markBreak (const BreakMark& mark)
{
    const CallGuard guard (*this);
    if (! guard)
        return;

    const auto written = marksWritten.load (std::memory_order_relaxed);
    if (written - marksRead.load (std::memory_order_acquire) >= maxPendingMarks)
        return;

    pendingMarks[written % maxPendingMarks] = { framesPushed.load (std::memory_order_relaxed), mark };
    marksWritten.store (written + 1, std::memory_order_release);
}

uint64_t LoudnessAnalyzer::getFreeFrameCount() const
{
    const CallGuard guard (*this);
    const auto channels = numChannels.load (std::memory_order_relaxed);

    if (! guard || channels == 0)
        return 0;

    const auto capacity = ringSize.load (std::memory_order_relaxed);
    const auto w = fifoWritePos.load (std::memory_order_relaxed);
    const auto r = fifoReadPos.load (std::memory_order_acquire);
    auto room = capacity - 1 - (w + capacity - r) % capacity;

    if (const auto limitMs = backlogLimitMs.load (std::memory_order_relaxed); limitMs > 0)
    {
        const auto limit = (uint64_t) limitMs * sampleRate.load (std::memory_order_relaxed) / 1000 * channels;
        const auto waiting = capacity - 1 - room;
        room = std::min (room, limit > waiting ? limit - waiting : 0);
    }
    return room / channels;
}

void LoudnessAnalyzer::setBacklogLimit (std::chrono::milliseconds limit) noexcept
{
    backlogLimitMs.store (std::max<int64_t> (0, limit.count()), std::memory_order_relaxed);
}

void LoudnessAnalyzer::fitRingToBacklog()
{
    const auto sizeIsRight = [this]
    {
        return ringSamplesFor (sampleRate.load (std::memory_order_relaxed), numChannels.load (std::memory_order_relaxed))
               == ringSize.load (std::memory_order_relaxed);
    };
    if (! ready.load (std::memory_order_acquire) || sizeIsRight())
        return;

    // Under the turn no init or reset runs, so the format and the state stand still.
    const SwitchTurn turn (*this);
    if (ebur128State == nullptr || ! ready.load (std::memory_order_acquire) || sizeIsRight())
        return;

    closeGateAndWait (initGraceMs);
    resizeRing (ringSamplesFor (sampleRate.load (std::memory_order_relaxed), numChannels.load (std::memory_order_relaxed)));
    ready.store (true, std::memory_order_seq_cst);
}

uint64_t LoudnessAnalyzer::ringSamplesFor (uint32_t rate, uint32_t channels) const noexcept
{
    const auto limitMs = backlogLimitMs.load (std::memory_order_relaxed);
    const auto ms = limitMs > 0 ? std::min<int64_t> (limitMs + ringMarginMs, ringSeconds * 1000) : ringSeconds * 1000;
    // Whole pages, of which the mapping is made anyway (and so whole frames).
    const auto page = (uint64_t) RingStorage::pageSamples();
    const auto frames = ((uint64_t) rate * (uint64_t) ms / 1000 + page - 1) / page * page;
    return frames * channels;
}

void LoudnessAnalyzer::resizeRing (uint64_t samples)
{
    const auto capacity = ringSize.load (std::memory_order_relaxed);
    const auto r = fifoReadPos.load (std::memory_order_relaxed);
    const auto waiting = (fifoWritePos.load (std::memory_order_relaxed) + capacity - r) % capacity;

    // Kept as it is when what waits would not fit.
    RingStorage resized;
    if (waiting >= samples || ! resized.reserve ((size_t) samples))
        return;

    const auto first = std::min (waiting, capacity - r);
    std::copy_n (ring.data() + r, first, resized.data());
    std::copy_n (ring.data(), waiting - first, resized.data() + first);
    ring.swap (resized);

    ringSize.store (samples, std::memory_order_relaxed);
    fifoReadPos.store (0, std::memory_order_relaxed);
    fifoWritePos.store (waiting, std::memory_order_relaxed);
}

uint64_t LoudnessAnalyzer::getRingFrameCapacity() const noexcept
{
    const auto channels = numChannels.load (std::memory_order_acquire);
    return channels > 0 ? ringSize.load (std::memory_order_relaxed) / channels : 0;
}

uint64_t LoudnessAnalyzer::getFifoFrameCount() const
{
    const auto channels = numChannels.load (std::memory_order_relaxed);
    if (channels == 0)
        return 0;

    const auto capacity = ringSize.load (std::memory_order_relaxed);
    if (capacity == 0)
        return 0;

    const auto w = fifoWritePos.load (std::memory_order_acquire);
    const auto r = fifoReadPos.load (std::memory_order_acquire);
    return (w + capacity - r) % capacity / channels;
}
