#pragma once

#include <juce_core/juce_core.h>

namespace halvarin::test
{
    /** What a server answered; status 0 when nothing came (refused, timed out, cut off). */
    struct HttpAnswer
    {
        int status = 0;
        juce::String contentType;
        juce::String body;
    };

    /** The tests' one HTTP client: one request on a fresh connection, bounded by timeoutMs for
        the connection and again for the answer. url is "http://host:port/path?query", an IPv6
        host in brackets; the path and query go out as written, so malformed queries reach the
        server as a user would type them. Any thread. */
    HttpAnswer httpGet (const juce::String& url, int timeoutMs = 5000);
    HttpAnswer httpPost (const juce::String& url, int timeoutMs = 5000);

    /** The same on 127.0.0.1 at port. */
    HttpAnswer httpGet (int port, const juce::String& pathAndQuery, int timeoutMs = 5000);
    HttpAnswer httpPost (int port, const juce::String& pathAndQuery, int timeoutMs = 5000);
}
