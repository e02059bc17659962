/*
 * Provides both halves of a simulated ALSA capture device, chosen by
 * HALVARIN_ALSA_TEST_CLOCK_MODULE: the plugin module that ALSA loads, or the class that tests
 * create. The class renders a loop of samples per device, writes an .asoundrc that names the
 * plugin and a pipe, and keeps the pipes full from a thread. The plugin reads whole frames from
 * its pipe and releases them by the monotonic clock. The halves meet just in the configuration
 * keys and the raw float frames in the pipe, so a change to either must be made on both sides.
 */
#if HALVARIN_ALSA_TEST_CLOCK_MODULE
//==============================================================================
// The halvarin_test_clock ALSA I/O plugin, built from this file as a loadable module.
// A capture PCM that offers exactly one format (FLOAT_LE), rate and channel count, makes frames
// available at that rate by the monotonic clock and fills them with the interleaved frames of
// `infile` (a named pipe that the test keeps full).

// ALSA's headers choose the form of the versioned entry symbol by PIC (a loadable module).
#ifndef PIC
 #define PIC 1
#endif
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace
{
    // State of one open PCM, allocated by the entry function and reached from the callbacks
    // through private_data.
    struct TestClock
    {
        // ALSA keeps a pointer to this member, so the struct must not move or be freed before the
        // PCM closes.
        snd_pcm_ioplug_t io {};
        int timerFd = -1;
        int infileFd = -1;
        // The monotonic time at which frame 0 counts as captured; updateHw moves it later when the
        // reader falls behind.
        uint64_t startNs = 0;
        // Frames captured since the last prepare, held still while the PCM is not running.
        uint64_t hwFrames = 0;
        std::vector<float> scratch;
    };

    uint64_t monotonicNs()
    {
        timespec ts {};
        ::clock_gettime (CLOCK_MONOTONIC, &ts);
        return (uint64_t) ts.tv_sec * 1000000000ull + (uint64_t) ts.tv_nsec;
    }

    TestClock& clockOf (snd_pcm_ioplug_t* io) { return *static_cast<TestClock*> (io->private_data); }

    // Frames captured so far: by the clock, but never more than one buffer ahead of the reader;
    // a late reader makes the clock slip instead of overrunning.
    uint64_t updateHw (snd_pcm_ioplug_t* io)
    {
        auto& c = clockOf (io);
        if (io->state != SND_PCM_STATE_RUNNING)
            return c.hwFrames;

        const auto now = monotonicNs();
        // 10 ms at 48000 Hz gives 10000000 * 48000 / 1000000000 = 480 frames. The product needs
        // 128 bits: at that rate it would overflow 64 bits after about four days.
        auto elapsed = (uint64_t) ((unsigned __int128) (now - c.startNs) * io->rate / 1000000000u);
        const auto limit = (uint64_t) io->appl_ptr + io->buffer_size;
        if (elapsed > limit)
        {
            // With appl_ptr 4800 and a buffer of 1024 the limit is 5824. If the clock says 6304,
            // the 480 frames too many move the start 10 ms later, and counting goes on from 5824
            // without a jump.
            c.startNs += (uint64_t) ((unsigned __int128) (elapsed - limit) * 1000000000u / io->rate);
            elapsed = limit;
        }
        c.hwFrames = elapsed;
        return elapsed;
    }

    int clockStart (snd_pcm_ioplug_t* io)
    {
        // Backdates the start by the frames already counted, so a restart without a prepare
        // continues the count. After a prepare hwFrames is 0 and the start is simply now.
        clockOf (io).startNs = monotonicNs() - (uint64_t) ((unsigned __int128) clockOf (io).hwFrames * 1000000000u / io->rate);
        return 0;
    }

    // Nothing to halt: updateHw returns the held count once the state is no longer RUNNING.
    int clockStop (snd_pcm_ioplug_t*) { return 0; }

    snd_pcm_sframes_t clockPointer (snd_pcm_ioplug_t* io) { return (snd_pcm_sframes_t) updateHw (io); }

    // Whole frames only: the pipe is shared by every open of the device, one after another, and
    // a partial frame taken from it would shift the channels of every later read (a short read of
    // a 4096-byte pipe page at six channels leaves 16 bytes, four channels, behind). Frames the
    // pipe does not hold yet are delivered as silence.
    snd_pcm_sframes_t clockTransfer (snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
    {
        auto& c = clockOf (io);
        const auto frameBytes = (size_t) io->channels * sizeof (float);

        // FIONREAD tells how many bytes the pipe holds; if it fails, the whole request becomes
        // silence. For 256 stereo frames with 1000 bytes waiting, 1000 / 8 = 125 frames are read
        // and 131 are silent.
        int waiting = 0;
        if (c.infileFd < 0 || ::ioctl (c.infileFd, FIONREAD, &waiting) != 0)
            waiting = 0;

        auto frames = std::min ((size_t) size, (size_t) waiting / frameBytes);
        c.scratch.resize (frames * io->channels);

        if (frames > 0)
        {
            const auto got = ::read (c.infileFd, c.scratch.data(), frames * frameBytes);
            frames = got > 0 ? (size_t) got / frameBytes : 0;   // all of it: this is the only reader
        }

        // Describes the interleaved scratch buffer in bits, as ALSA's area functions expect: in
        // stereo, channel 1 starts at bit 32 and repeats every 64.
        std::vector<snd_pcm_channel_area_t> source (io->channels);
        for (unsigned int ch = 0; ch < io->channels; ++ch)
            source[ch] = { c.scratch.data(), ch * 32u, io->channels * 32u };

        if (frames > 0)
            snd_pcm_areas_copy (areas, offset, source.data(), 0, io->channels, frames, io->format);
        if (frames < size)
            snd_pcm_areas_silence (areas, offset + frames, io->channels, size - frames, io->format);
        // Silence counts as delivered, so the clock alone sets the pace, whatever the pipe holds.
        return (snd_pcm_sframes_t) size;
    }

    int clockPrepare (snd_pcm_ioplug_t* io)
    {
        auto& c = clockOf (io);
        c.hwFrames = 0;
        // Tick four times a period, from prepare on, so a reader waiting before the start wakes too.
        const auto periodNs = (uint64_t) io->period_size * 1000000000ull / io->rate;
        // A period of 480 frames at 48000 Hz lasts 10 ms and ticks every 2.5 ms. The 1 ms fallback
        // matters because a zero it_value would disarm the timer.
        const auto tickNs = periodNs / 4 > 0 ? periodNs / 4 : 1000000ull;
        itimerspec timer {};
        timer.it_interval.tv_sec = (time_t) (tickNs / 1000000000ull);
        timer.it_interval.tv_nsec = (long) (tickNs % 1000000000ull);
        timer.it_value = timer.it_interval;
        return ::timerfd_settime (c.timerFd, 0, &timer, nullptr) == 0 ? 0 : -errno;
    }

    int clockPollRevents (snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
    {
        uint64_t expirations = 0;
        // An unread expiry would keep the descriptor readable and make the client's poll return at
        // once, over and over. The descriptor is non-blocking, so the loop ends when nothing is
        // left.
        while (::read (clockOf (io).timerFd, &expirations, sizeof (expirations)) > 0) {}

        *revents = 0;
        if (nfds < 1 || (pfd[0].revents & POLLIN) == 0)
            return 0;

        // A tick by itself does not mean data: while running, POLLIN is reported only if frames
        // lie beyond the reader's position. Otherwise the client gets no event and polls again.
        if (io->state != SND_PCM_STATE_RUNNING || updateHw (io) > (uint64_t) io->appl_ptr)
            *revents = POLLIN;
        return 0;
    }

    // Also takes a half-built clock, whose unopened descriptors are still -1.
    void destroyClock (TestClock* c)
    {
        if (c->timerFd >= 0)
            ::close (c->timerFd);
        if (c->infileFd >= 0)
            ::close (c->infileFd);
        delete c;
    }

    // ALSA calls this while closing the PCM. The io struct lies inside the freed object, so
    // neither may be used afterwards.
    int clockClose (snd_pcm_ioplug_t* io)
    {
        destroyClock (static_cast<TestClock*> (io->private_data));
        return 0;
    }

    // Lives at namespace scope because io.callback stores a pointer to it for as long as a PCM is
    // open.
    const snd_pcm_ioplug_callback_t clockCallbacks = [] {
        snd_pcm_ioplug_callback_t cb {};
        cb.start = clockStart;
        cb.stop = clockStop;
        cb.pointer = clockPointer;
        cb.transfer = clockTransfer;
        cb.close = clockClose;
        cb.prepare = clockPrepare;
        cb.poll_revents = clockPollRevents;
        return cb;
    }();
}

// ALSA calls this to open a PCM of this type; the macro supplies pcmp, name, root, conf, stream
// and mode. Ownership of the clock passes to the PCM once snd_pcm_ioplug_create succeeds, which
// decides how each later failure cleans up.
extern "C" SND_PCM_PLUGIN_DEFINE_FUNC (halvarin_test_clock)
{
    (void) root;
    // Used when the configuration leaves the key out; infile has no default and must be given.
    long rate = 48000, channels = 2;
    const char* infile = nullptr;

    snd_config_iterator_t i, next;
    snd_config_for_each (i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry (i);
        const char* id = nullptr;
        if (snd_config_get_id (n, &id) < 0 || id == nullptr)
            continue;
        if (std::string_view (id) == "comment" || std::string_view (id) == "type" || std::string_view (id) == "hint")
            continue;
        // A value of the wrong type makes the getter fail, so the key falls through to -EINVAL
        // like an unknown one.
        if (std::string_view (id) == "rate" && snd_config_get_integer (n, &rate) == 0)
            continue;
        if (std::string_view (id) == "channels" && snd_config_get_integer (n, &channels) == 0)
            continue;
        if (std::string_view (id) == "infile" && snd_config_get_string (n, &infile) == 0)
            continue;
        return -EINVAL;
    }

    if (stream != SND_PCM_STREAM_CAPTURE || rate <= 0 || channels <= 0 || infile == nullptr)
        return -EINVAL;

    auto* c = new TestClock();
    c->timerFd = ::timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // O_NONBLOCK lets a named pipe open for reading at once, even with no writer. A missing pipe
    // still fails, which is how a Setup with openable false refuses to open.
    c->infileFd = ::open (infile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (c->timerFd < 0 || c->infileFd < 0)
    {
        // Saved first, because the close calls in destroyClock may overwrite errno.
        const auto err = -errno;
        destroyClock (c);
        return err;
    }

    c->io.version = SND_PCM_IOPLUG_VERSION;
    c->io.name = "Halvarin test clock";
    // BOUNDARY_WA tells ALSA that clockPointer returns a running count, not a position that wraps
    // at the buffer size.
    c->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    // Clients wait on the timer, not on the pipe: a full pipe would be readable all the time.
    c->io.poll_fd = c->timerFd;
    c->io.poll_events = POLLIN;
    c->io.mmap_rw = 0;
    c->io.callback = &clockCallbacks;
    c->io.private_data = c;

    if (const int err = snd_pcm_ioplug_create (&c->io, name, stream, mode); err < 0)
    {
        destroyClock (c);
        return err;
    }
    const unsigned int accessList[] = { SND_PCM_ACCESS_RW_INTERLEAVED };
    const unsigned int formatList[] = { SND_PCM_FORMAT_FLOAT_LE };
    const unsigned int frameBytes = (unsigned int) channels * 4;
    // Each step runs only if the one before it succeeded, so err keeps the first failure. Equal
    // minimum and maximum pin the channel count and the rate.
    int err = snd_pcm_ioplug_set_param_list (&c->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accessList);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list (&c->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formatList);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax (&c->io, SND_PCM_IOPLUG_HW_CHANNELS, (unsigned) channels, (unsigned) channels);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax (&c->io, SND_PCM_IOPLUG_HW_RATE, (unsigned) rate, (unsigned) rate);
    // 16 to 16384 frames per period, which is 128 to 131072 bytes in stereo.
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax (&c->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16 * frameBytes, 16384 * frameBytes);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax (&c->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    if (err < 0)
    {
        // Deleting the PCM runs clockClose, which frees the clock; calling destroyClock as well
        // would free it twice.
        snd_pcm_ioplug_delete (&c->io);
        return err;
    }

    *pcmp = c->io.pcm;
    return 0;
}

extern "C" { SND_PCM_PLUGIN_SYMBOL (halvarin_test_clock) }

#else
//==============================================================================
#include "AlsaTestDevice.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef HALVARIN_ALSA_TEST_CLOCK
 #error "HALVARIN_ALSA_TEST_CLOCK must name the halvarin_test_clock module"
#endif

namespace halvarin::test
{
// One pipe with the signal written to it. Once the feeder thread runs, loopOffsetBytes belongs to
// that thread.
struct AlsaTestDevice::Feed
{
    Setup setup;
    juce::String pcmId;
    juce::File pipe;
    // Stays -1 for a device that must not open; the feeder and the destructor skip it.
    int fd = -1;
    std::vector<float> loop;     // one second: whole cycles of an integer frequency
    size_t loopOffsetBytes = 0;
};

namespace
{
    // Keeps an unset variable apart from one set to an empty string, so the environment comes back
    // as it was.
    void setOrUnset (const char* name, bool had, const juce::String& value)
    {
        if (had)
            ::setenv (name, value.toRawUTF8(), 1);
        else
            ::unsetenv (name);
    }

    // One second of whole cycles of an integer frequency, or the programme file as it is.
    std::vector<float> makeLoop (const AlsaTestDevice::Setup& setup)
    {
        const auto channels = (size_t) juce::jmax (1, setup.channels);

        if (setup.programme != juce::File())
        {
            juce::MemoryBlock bytes;
            setup.programme.loadFileAsData (bytes);
            // The division drops an incomplete frame at the end, which would shift the channels on
            // each repeat: 100 bytes of stereo give 12 frames, or 96 bytes.
            const auto frames = bytes.getSize() / (sizeof (float) * channels);
            std::vector<float> loop (frames * channels);
            std::memcpy (loop.data(), bytes.getData(), loop.size() * sizeof (float));
            jassert (! loop.empty());
            return loop;
        }

        const auto frames = (size_t) juce::jmax (1, setup.sampleRate);
        std::vector<double> amplitudes;
        // Converts decibels to a peak factor, so -20 gives 0.1. Channels beyond the end of
        // channelDbfs use dbfs.
        for (size_t c = 0; c < channels; ++c)
            amplitudes.push_back (std::pow (10.0, (c < setup.channelDbfs.size() ? setup.channelDbfs[c] : setup.dbfs) / 20.0));

        std::vector<float> loop (frames * channels);
        for (size_t n = 0; n < frames; ++n)
        {
            // At 1000 Hz and 48000 frames a cycle takes 48 frames, and the loop ends after 1000
            // whole cycles, just where its first sample continues the wave.
            const auto v = std::sin (juce::MathConstants<double>::twoPi * setup.frequency * (double) n / (double) frames);
            for (size_t c = 0; c < channels; ++c)
                loop[n * channels + c] = (float) (amplitudes[c] * v);
        }
        return loop;
    }

    juce::String quoted (const juce::String& s)
    {
        // Backslashes go first; otherwise those added before the quotes would be doubled too.
        return "\"" + s.replace ("\\", "\\\\").replace ("\"", "\\\"") + "\"";
    }
}

// The order matters: pipes and feeds come first, then the configuration that names them, then the
// environment that leads ALSA to it, and last the thread.
AlsaTestDevice::AlsaTestDevice (std::vector<Setup> setups, int defaultInput)
{
    home = juce::File::getSpecialLocation (juce::File::tempDirectory)
               .getNonexistentChildFile ("halvarin_alsa_home", "", false);
    home.createDirectory();

    // Taken before the twin is appended, so the twin is not counted as a device.
    numDevices = (int) setups.size();

    // The default input gets a pipe of its own, so it may be open next to its twin.
    if (juce::isPositiveAndBelow (defaultInput, numDevices))
        setups.push_back (setups[(size_t) defaultInput]);

    for (size_t i = 0; i < setups.size(); ++i)
    {
        auto feed = std::make_unique<Feed>();
        feed->setup = setups[i];
        feed->pcmId = (int) i < numDevices ? "halvarin_test_" + juce::String ((int) i) : juce::String ("halvarin_test_default");
        feed->pipe = home.getChildFile (feed->pcmId + ".f32");

        feed->loop = makeLoop (feed->setup);

        // The entry stays in feeds without a pipe, so that indexes still match the setups and the
        // configuration still lists the device.
        if (! feed->setup.openable)
        {
            feeds.push_back (std::move (feed));
            continue;
        }

        ::mkfifo (feed->pipe.getFullPathName().toRawUTF8(), 0600);
        // Read-write, so neither this end nor a capture device's open waits for the other side.
        feed->fd = ::open (feed->pipe.getFullPathName().toRawUTF8(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // 1 MiB holds about 2.7 s of stereo at 48000 Hz, which covers a feeder thread that is
        // scheduled late.
        if (feed->fd >= 0)
            ::fcntl (feed->fd, F_SETPIPE_SZ, 1 << 20);
        feeds.push_back (std::move (feed));
    }

    writeConfig();

    if (const char* h = std::getenv ("HOME"))            { hadHome = true; savedHome = h; }
    if (const char* x = std::getenv ("XDG_CONFIG_HOME")) { hadXdgConfigHome = true; savedXdgConfigHome = x; }
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::unsetenv ("XDG_CONFIG_HOME");

    // ALSA caches its configuration per process; drop it so the next scan reads this HOME.
    snd_config_update_free_global();

    // Started last because feedLoop walks feeds without a lock; the vector must not change from
    // here on.
    feeder = std::thread ([this] { feedLoop(); });
}

AlsaTestDevice::~AlsaTestDevice()
{
    // The thread must have ended before its descriptors are closed. Its poll waits at most 20 ms,
    // so the join is quick.
    stopFeeding = true;
    feeder.join();

    for (auto& feed : feeds)
        if (feed->fd >= 0)
            ::close (feed->fd);

    setOrUnset ("HOME", hadHome, savedHome);
    setOrUnset ("XDG_CONFIG_HOME", hadXdgConfigHome, savedXdgConfigHome);
    // Dropped after HOME is restored, so the next use of ALSA reads the configuration of the real
    // environment.
    snd_config_update_free_global();

    home.deleteRecursively();
}

void AlsaTestDevice::writeConfig()
{
    juce::String rc;
    // Binds the type name to the module's path; without it ALSA could not find the plugin for the
    // definitions below.
    rc << "pcm_type.halvarin_test_clock { lib " << quoted (HALVARIN_ALSA_TEST_CLOCK) << " }\n";

    const auto definition = [] (const Feed& feed, const juce::String& description)
    {
        return juce::String ("{\n")
             + "    type halvarin_test_clock\n"
             + "    rate " + juce::String (feed.setup.sampleRate) + "\n"
             + "    channels " + juce::String (feed.setup.channels) + "\n"
             + "    infile " + quoted (feed.pipe.getFullPathName()) + "\n"
             + "    hint { show on description " + quoted (description) + " }\n"
             + "}\n";
    };

    for (int i = 0; i < numDevices; ++i)
        rc << "pcm." << feeds[(size_t) i]->pcmId << " " << definition (*feeds[(size_t) i], feeds[(size_t) i]->setup.description);

    // True only if the constructor appended a twin. The "!" makes its definition replace an
    // existing default instead of being merged into it, and the suffix keeps its name apart from
    // the device it copies.
    if ((int) feeds.size() > numDevices)
    {
        defaultName = feeds.back()->setup.description + " (default)";
        rc << "pcm.!default " << definition (*feeds.back(), defaultName);
    }

    home.getChildFile (".asoundrc").replaceWithText (rc);
}

void AlsaTestDevice::feedLoop()
{
    // Same order as feeds, so one index serves both. poll ignores negative descriptors, so devices
    // without a pipe never become ready.
    std::vector<pollfd> fds;
    for (auto& feed : feeds)
        fds.push_back ({ feed->fd, POLLOUT, 0 });

    while (! stopFeeding.load())
    {
        // The short time-out lets the loop notice stopFeeding even when all pipes are full.
        if (::poll (fds.data(), fds.size(), 20) <= 0)
            continue;

        for (size_t i = 0; i < feeds.size(); ++i)
        {
            auto& feed = *feeds[i];
            if (feed.fd < 0 || (fds[i].revents & POLLOUT) == 0)
                continue;

            // Keep the pipe full, so a read never comes back short; the byte stream loops seamlessly.
            const auto loopBytes = feed.loop.size() * sizeof (float);
            const auto* bytes = reinterpret_cast<const char*> (feed.loop.data());
            // The non-blocking write may take fewer bytes than offered, even part of a frame; the
            // next one resumes at that very byte, so channels stay aligned. Reaching the end wraps
            // to zero: offset 380000 plus 4000 written in a loop of 384000 bytes. A failed write
            // leaves the offset alone.
            const auto n = ::write (feed.fd, bytes + feed.loopOffsetBytes, loopBytes - feed.loopOffsetBytes);
            if (n > 0)
                feed.loopOffsetBytes = (feed.loopOffsetBytes + (size_t) n) % loopBytes;
        }
    }
}

juce::String AlsaTestDevice::getName (int index) const
{
    // The twin sits at index numDevices, so it counts as out of range here; its name comes from
    // getDefaultName.
    return juce::isPositiveAndBelow (index, numDevices) ? feeds[(size_t) index]->setup.description
                                                                 : juce::String();
}

juce::String AlsaTestDevice::getDefaultName() const { return defaultName; }

juce::String AlsaTestDevice::getPcmId (int index) const
{
    return juce::isPositiveAndBelow (index, numDevices) ? feeds[(size_t) index]->pcmId : juce::String();
}

juce::File AlsaTestDevice::getHome() const { return home; }
}
#endif
