#include "SegmentBytes.h"

#include "FFmpegLoader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

const char* demuxersForMediaType (const juce::String& mimeType)
{
    const auto type = mimeType.toLowerCase();
    if (type.contains ("mp2t"))                              return "mpegts";
    if (type.contains ("mp4") || type.contains ("iso"))      return "mov";
    if (type.contains ("webm") || type.contains ("matroska")) return "matroska";
    if (type.contains ("aac"))                               return "aac";
    if (type.contains ("mpeg"))                              return "mp3";
    return "mov,matroska,aac,mp3,mpegts";
}

bool looksLikeSegment (const juce::MemoryBlock& bytes, const char* demuxers)
{
    const auto* data = static_cast<const uint8_t*> (bytes.getData());
    const auto size = bytes.getSize();
    const juce::String names (demuxers);

    if (names == "mov")
    {
        // A box: a 32-bit size (0: to the end, 1: a 64-bit size follows) and a printable type.
        if (size < 8)
            return false;
        const uint32_t boxSize = ((uint32_t) data[0] << 24) | ((uint32_t) data[1] << 16) | ((uint32_t) data[2] << 8) | data[3];
        for (size_t i = 4; i < 8; ++i)
            if (! (std::isalnum (data[i]) || data[i] == ' '))
                return false;
        return boxSize <= 1 || boxSize >= 8;
    }
    if (names == "mpegts")
        return size >= 1 && data[0] == 0x47;
    return size > 0;
}

SegmentBytes::SegmentBytes (const juce::MemoryBlock& initialization, Pull pullNext)
    : current (initialization), pull (std::move (pullNext))
{
}

SegmentBytes::SegmentBytes (juce::MemoryBlock wholeFile) : current (std::move (wholeFile)) {}

int SegmentBytes::read (uint8_t* buffer, int size)
{
    while (position >= current.getSize())
    {
        if (pull == nullptr)
            return 0;
        start += (int64_t) current.getSize();
        current.reset();
        position = 0;
        AtAudioStart task;
        if (! pull (current, task))
        {
            pull = nullptr;
            return 0;
        }
        if (task != nullptr)
            waiting.push_back ({ start, std::move (task) });
    }

    const auto count = std::min ((size_t) std::max (size, 0), current.getSize() - position);
    std::memcpy (buffer, static_cast<const char*> (current.getData()) + position, count);
    position += count;
    return (int) count;
}

int64_t SegmentBytes::seek (int64_t offset, int whence)
{
    const auto size = (int64_t) current.getSize();
    if ((whence & AVSEEK_SIZE) != 0)
        return start + size;

    int64_t target = offset;
    switch (whence & ~AVSEEK_FORCE)
    {
        case SEEK_SET: break;
        case SEEK_CUR: target += start + (int64_t) position; break;
        case SEEK_END: target += start + size; break;
        default:       return -1;
    }
    if (target < start || target > start + size)
        return -1;
    position = (size_t) (target - start);
    return target;
}

void SegmentBytes::audioPacketRead (int64_t packetPosition, double seconds)
{
    // A segment without audio of its own hands its task to the first packet after it.
    while (! waiting.empty() && packetPosition >= waiting.front().start)
    {
        auto task = std::move (waiting.front().task);
        waiting.pop_front();
        task (seconds);
    }
}
