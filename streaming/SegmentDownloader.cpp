#include "SegmentDownloader.h"

#include "DecoderSession.h"

#include <algorithm>

bool SegmentDownloader::fetch (const juce::String& address, const juce::String& extraHeaders, int timeoutMs, int64_t maxBytes,
                               juce::MemoryBlock& out)
{
    // What URL::createInputStream does (a local file, or a web stream with the headers and
    // the connection time-out), with the web stream kept reachable so a stop can cancel it.
    const juce::URL target (address);
    std::unique_ptr<juce::InputStream> in;
    juce::WebInputStream* web = nullptr;

    if (target.isLocalFile())
    {
        in = target.getLocalFile().createInputStream();
    }
    else
    {
        auto stream = std::make_unique<juce::WebInputStream> (target, false);
        if (extraHeaders.isNotEmpty())
            stream->withExtraHeaders (extraHeaders);
        stream->withConnectionTimeout (timeoutMs);
        web = stream.get();
        in = std::move (stream);

        // Published before the stop flag is tested below: a stop either sees the stream and
        // cancels it, or its request is seen here.
        session.publishDownload (web);
    }

    const auto unpublish = [this, web]
    {
        if (web != nullptr)
            session.publishDownload (nullptr);
    };

    bool opened = in != nullptr && ! session.isStopRequested();
    lastHttpStatus = 0;
    if (opened && web != nullptr)
    {
        opened = web->connect (nullptr) && ! web->isError() && web->getStatusCode() < 400;
        lastHttpStatus = web->getStatusCode();
    }

    if (! opened)
    {
        unpublish();
        return false;
    }

    const bool ok = readBody (*in, maxBytes, out);
    unpublish();
    return ok && ! session.isStopRequested();
}

bool SegmentDownloader::readBody (juce::InputStream& in, int64_t maxBytes, juce::MemoryBlock& out)
{
    out.reset();

    // A body announced beyond the bound is not read at all; one of known length is read
    // into a block of its size, so a large segment is never copied while it grows.
    const auto announced = in.getTotalLength();
    if (announced > maxBytes)
        return false;
    out.ensureSize ((size_t) std::max<int64_t> (announced, 0));

    size_t used = 0;
    for (;;)
    {
        if (out.getSize() - used < (size_t) chunkBytes)
            out.ensureSize (std::max (used + (size_t) chunkBytes, out.getSize() + out.getSize() / 2));

        const int got = in.read (static_cast<char*> (out.getData()) + used, chunkBytes);
        if (got <= 0)
            break;

        // A body without end (a live stream named as a segment, say) must not fill the memory.
        used += (size_t) got;
        if ((int64_t) used > maxBytes || session.isStopRequested())
            return false;
    }

    out.setSize (used);
    return true;
}
