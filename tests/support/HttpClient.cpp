#include "HttpClient.h"

#include <httplib.h>

namespace halvarin::test
{
namespace
{
    HttpAnswer request (const juce::String& url, bool post, int timeoutMs)
    {
        const auto afterScheme = url.fromFirstOccurrenceOf ("://", false, false);
        const auto origin = url.upToFirstOccurrenceOf ("://", true, false) + afterScheme.upToFirstOccurrenceOf ("/", false, false);
        const auto path = afterScheme.containsChar ('/') ? "/" + afterScheme.fromFirstOccurrenceOf ("/", false, false)
                                                         : juce::String ("/");

        httplib::Client client (origin.toStdString());
        if (! client.is_valid())
            return {};
        const auto timeout = std::chrono::milliseconds (timeoutMs);
        client.set_connection_timeout (timeout);
        client.set_read_timeout (timeout);

        const auto result = post ? client.Post (path.toStdString()) : client.Get (path.toStdString());
        if (! result)
            return {};
        return { result->status, juce::String (result->get_header_value ("Content-Type")),
                 juce::String::fromUTF8 (result->body.data(), (int) result->body.size()) };
    }

    juce::String local (int port, const juce::String& pathAndQuery)
    {
        return "http://127.0.0.1:" + juce::String (port) + pathAndQuery;
    }
}

HttpAnswer httpGet (const juce::String& url, int timeoutMs)                          { return request (url, false, timeoutMs); }
HttpAnswer httpPost (const juce::String& url, int timeoutMs)                         { return request (url, true, timeoutMs); }
HttpAnswer httpGet (int port, const juce::String& pathAndQuery, int timeoutMs)      { return request (local (port, pathAndQuery), false, timeoutMs); }
HttpAnswer httpPost (int port, const juce::String& pathAndQuery, int timeoutMs)     { return request (local (port, pathAndQuery), true, timeoutMs); }
}
