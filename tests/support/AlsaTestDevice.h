#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace halvarin::test
{
    /** Real ALSA capture devices for a test, with no sound card needed.

        For each Setup it defines, in the ~/.asoundrc of a HOME made for the test:

            pcm.halvarin_test_<i> {
                type halvarin_test_clock      # the capture data comes from `infile`
                rate R  channels N
                infile "<a named pipe>"
                hint { show on  description "<description>" }
            }

        JUCE's ALSA layer lists it by its description as an input device and opens it for real,
        at exactly the Setup's rate and channel count in 32-bit float (the only format it offers).

        The PCM is a tiny ALSA I/O plugin built from this file (halvarin_test_clock): it offers
        only FLOAT_LE at the given rate and channel count, releases frames at that rate by the
        monotonic clock and fills them with whole frames from the pipe. Why not ALSA's own
        plugins: `null` does not pace capture (every read returns at once), a `plug` lets the
        client pick any rate and channel count (JUCE then opens 44100 Hz stereo whatever the
        device), and the `file` plugin's infile drops the partial frame of a short pipe read,
        which shifts the channels of everything read after it.

        Each infile is a named pipe that a thread of this object keeps full with a loop (a
        continuous sine of whole cycles, or the Setup's programme file), so the signal never ends
        while the object lives and has no seam. All sources opened on the same device share one
        pipe: each read takes the next frames, so give every concurrently open source its own
        device. The default input (when asked for) is a twin of its device with a pipe of its
        own, so the two may be open at once.

        While the object lives, HOME points at its directory (XDG_CONFIG_HOME is unset) and
        ALSA's cached configuration is dropped, so the next device scan (a new
        juce::AudioDeviceManager) sees these devices; the destructor restores the environment.
        Create it on the test's thread before the device managers, destroy it after them, and
        keep one at a time per process.

        JUCE lists the devices in the order given, after the default input when there is one,
        and takes the first listed as its default input. juce::AudioDeviceManager's
        initialiseWithDefaultDevices therefore opens (briefly, before a named device is chosen)
        the default twin or else device 0; a Setup with `openable` false in first place keeps
        it from opening anything.

        Example:
            AlsaTestDevice devices ({ { "Halvarin Test A", -23.0 },
                                      { "Halvarin Test B", -30.0, 1, 44100 } },
                                    0);                      // A is also the default input
            registry.addDeviceSource (devices.getName (1));  // JUCE's name: the description
            registry.addDeviceSource ({});                   // default: devices.getDefaultName()
    */
    class AlsaTestDevice
    {
    public:
        struct Setup
        {
            juce::String description;   // the device name that JUCE lists
            double dbfs = -23.0;        // peak level of the sine in every channel not in channelDbfs
            int channels = 2;
            int sampleRate = 48000;
            double frequency = 1000.0;  // an integer frequency keeps the loop seamless
            bool openable = true;       // false: listed, but opening it fails (its infile is missing)
            std::vector<double> channelDbfs {};   // peak level of the sine per channel, from channel 0
            juce::File programme {};    // raw interleaved 32-bit float frames of the device's format,
                                        // looped instead of the sine (e.g. made by ffmpeg -f f32le)
        };

        /** defaultInput: index of the Setup that also becomes ALSA's default PCM, -1 for none
            (then the system's own default stays, which fails on a machine without a card). */
        explicit AlsaTestDevice (std::vector<Setup> setups, int defaultInput = -1);
        ~AlsaTestDevice();

        /** The name JUCE lists for device i (its description). */
        juce::String getName (int index) const;

        /** The name JUCE lists for the default input when defaultInput was given, else empty. */
        juce::String getDefaultName() const;

        /** The ALSA PCM name of device i, e.g. for `arecord -D`. */
        juce::String getPcmId (int index) const;

        int getNumDevices() const noexcept { return numDevices; }
        juce::File getHome() const;

    private:
        struct Feed;

        void writeConfig();
        void feedLoop();

        juce::File home;
        std::vector<std::unique_ptr<Feed>> feeds;   // the devices, then the default's own
        int numDevices = 0;
        juce::String defaultName;
        juce::String savedHome, savedXdgConfigHome;
        bool hadHome = false, hadXdgConfigHome = false;
        std::atomic<bool> stopFeeding { false };
        std::thread feeder;

        JUCE_DECLARE_NON_COPYABLE (AlsaTestDevice)
    };
}
