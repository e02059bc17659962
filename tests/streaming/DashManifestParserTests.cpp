// The manifest parser on small manifests written here: addressing forms, template
// identifiers, BaseURL levels, element lookup, live-edge arithmetic and the failure texts.

#include "streaming/DashManifestParser.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace
{
    using Info = DashManifestParser::SegmentInfo;

    const juce::String manifestUrl = "http://media.test/x/manifest.mpd";

    /** The bound on a hostile manifest's parse: a hang, not a busy machine, fails it. A plain
        build takes a few seconds; the sanitizers many times that. */
    std::chrono::seconds quickly()
    {
        return std::chrono::seconds (halvarin::test::realTimeSeconds (1.0) == 1.0 ? 20 : 60);
    }

    // 2024-01-01T00:00:00Z, the clock of every live-edge case.
    constexpr int64_t fixedNowMs = 1704067200000;

    struct Parsed
    {
        bool ok = false;
        juce::String failure;
        Info info;

        juce::String url (size_t i) const { return i < info.segmentUrls.size() ? info.segmentUrls[i] : juce::String(); }
        juce::String last() const         { return info.segmentUrls.empty() ? juce::String() : info.segmentUrls.back(); }
    };

    Parsed parse (const juce::String& xml, const juce::String& url = manifestUrl, int64_t nowMs = fixedNowMs)
    {
        Parsed p;
        const auto failure = DashManifestParser::parse (xml, url, p.info, nowMs);
        p.ok = failure == DashManifestParser::Failure::none;
        p.failure = DashManifestParser::getFailureText (failure);
        return p;
    }

    // A manifest with one audio set whose Representation holds `inner`.
    juce::String withRepresentation (const juce::String& inner, const juce::String& mpdAttributes = {},
                                     const juce::String& repAttributes = "id=\"a1\" bandwidth=\"128000\"")
    {
        return "<?xml version=\"1.0\"?>\n<MPD " + mpdAttributes + ">\n <Period>\n"
               "  <AdaptationSet mimeType=\"audio/mp4\">\n"
               "   <Representation " + repAttributes + ">" + inner + "</Representation>\n"
               "  </AdaptationSet>\n </Period>\n</MPD>\n";
    }

    juce::String timelineTemplate (const juce::String& media, int startNumber, const juce::String& entries = "<S t=\"0\" d=\"1\"/>")
    {
        return "<SegmentTemplate media=\"" + media + "\" startNumber=\"" + juce::String (startNumber)
             + "\"><SegmentTimeline>" + entries + "</SegmentTimeline></SegmentTemplate>";
    }

    juce::String isoTime (int64_t ms)
    {
        return juce::Time (ms).toISO8601 (true);
    }
}

//==============================================================================
TEST (DashResolveUrl, ResolvesReferencesAsUrlsDo)
{
    struct Case { const char* base; const char* reference; const char* expected; };
    const Case cases[] = {
        { "http://h/x/manifest.mpd",        "seg1.m4s",              "http://h/x/seg1.m4s" },
        { "http://h/x/",                    "seg1.m4s",              "http://h/x/seg1.m4s" },
        { "http://h/x/manifest.mpd",        "HTTPS://other/a.m4s",   "HTTPS://other/a.m4s" },
        { "anything",                       "http://other/a.m4s",    "http://other/a.m4s" },
        { "nobase",                         "seg1.m4s",              "seg1.m4s" },
        { "http://h/x/manifest.mpd",        "",                      "http://h/x/" },
        // Absolute paths start at the host, network paths take the base's scheme.
        { "http://h:8080/x/manifest.mpd",   "/abs/seg.m4s",          "http://h:8080/abs/seg.m4s" },
        { "https://h/x/manifest.mpd",       "//cdn/a/seg.m4s",       "https://cdn/a/seg.m4s" },
        { "http://h",                       "seg.m4s",               "http://h/seg.m4s" },
        // Dot segments go, never above the root.
        { "http://h/x/y/manifest.mpd",      "../up/seg.m4s",         "http://h/x/up/seg.m4s" },
        { "http://h/x/manifest.mpd",        "./a/./b/../seg.m4s",    "http://h/x/a/seg.m4s" },
        { "http://h/x/manifest.mpd",        "../../../seg.m4s",      "http://h/seg.m4s" },
        { "http://h/x/manifest.mpd",        "sub/..",                "http://h/x/" },
        // The base's query is no part of its directory; the reference's own query stays.
        { "http://h/x/m.mpd?token=a/b",     "seg.m4s",               "http://h/x/seg.m4s" },
        { "http://h/x/m.mpd?token=a/b",     "seg.m4s?t=../1",        "http://h/x/seg.m4s?t=../1" },
        { "http://h/x/m.mpd?old",           "?new",                  "http://h/x/m.mpd?new" },
        // Other schemes are absolute (a remote manifest then drops them).
        { "http://h/x/manifest.mpd",        "ftp://other/a.m4s",     "ftp://other/a.m4s" },
        // Local manifests.
        { "/srv/dash/manifest.mpd",         "seg.m4s",               "/srv/dash/seg.m4s" },
        { "/srv/dash/manifest.mpd",         "../other/seg.m4s",      "/srv/other/seg.m4s" },
        { "file:///srv/dash/manifest.mpd",  "/abs/seg.m4s",          "file:///abs/seg.m4s" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (DashManifestParser::resolveUrl (c.base, c.reference), juce::String (c.expected))
            << c.base << " + " << c.reference;
}

//==============================================================================
TEST (DashTemplateExpansion, FillsEachIdentifier)
{
    struct Case { const char* media; int startNumber; const char* timeline; const char* expected; };
    const Case cases[] = {
        { "$RepresentationID$/$Bandwidth$/seg-$Number$.m4s", 42, "<S d=\"1\"/>", "a1/128000/seg-42.m4s" },
        { "seg_$Number%05d$.m4s",           42,  "<S d=\"1\"/>",           "seg_00042.m4s" },
        { "seg-$Number%04d$-$Number$.m4s",  42,  "<S d=\"1\"/>",           "seg-0042-$Number$.m4s" },
        { "seg_$Number%05d.m4s",            42,  "<S d=\"1\"/>",           "seg_$Number%05d.m4s" },
        // The next "$" closes the tag, whatever lies between.
        { "seg_$Number%05d.m4s$Number$",    42,  "<S d=\"1\"/>",           "seg_42Number$" },
        { "t_$Time$_$Time$.m4s",            1,   "<S t=\"90000\" d=\"1\"/>", "t_90000_90000.m4s" },
        { "big_$Time$.m4s",                 1,   "<S t=\"9000000000000\" d=\"1\"/>", "big_9000000000000.m4s" },
        { "n_$Number%02d$.m4s",             123, "<S d=\"1\"/>",           "n_123.m4s" },
        { "neg_$Number%05d$.m4s",           -7,  "<S d=\"1\"/>",           "neg_-0007.m4s" },
        { "$number$_$NUMBER$.m4s",          5,   "<S d=\"1\"/>",           "$number$_$NUMBER$.m4s" },
        { "$$Number$$.m4s",                 5,   "<S d=\"1\"/>",           "$5$.m4s" },
        // Tags of another shape than %0<width>d are written as plain decimal.
        { "x_$Number%x$.m4s",               255, "<S d=\"1\"/>",           "x_255.m4s" },
        { "s_$Number%s$.m4s",               7,   "<S d=\"1\"/>",           "s_7.m4s" },
        { "w_$Number%5d$.m4s",              7,   "<S d=\"1\"/>",           "w_7.m4s" },
        { "e_$Number%$.m4s",                7,   "<S d=\"1\"/>",           "e_7.m4s" },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (withRepresentation (timelineTemplate (c.media, c.startNumber, c.timeline)));
        ASSERT_TRUE (p.ok) << c.media;
        EXPECT_EQ (p.url (0), "http://media.test/x/" + juce::String (c.expected)) << c.media;
    }
}

TEST (DashTemplateExpansion, WidthIsCutTo63CharactersAndInitializationUsesZero)
{
    const auto p = parse (withRepresentation (
        "<SegmentTemplate initialization=\"init-$RepresentationID$-$Number$-$Time$.mp4\" media=\"$Number%0200d$\" "
        "startNumber=\"42\"><SegmentTimeline><S d=\"1\"/></SegmentTimeline></SegmentTemplate>"));

    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.initUrl, "http://media.test/x/init-a1-0-0.mp4");
    const auto name = p.url (0).fromLastOccurrenceOf ("/", false, false);
    EXPECT_EQ (name.length(), 63);
    EXPECT_EQ (name, juce::String::repeatedString ("0", 61) + "42");
}

//==============================================================================
TEST (DashSegmentTemplate, DurationAndTimescaleGiveTheSegmentDuration)
{
    struct Case { const char* attributes; double expected; };
    const Case cases[] = {
        { "",                                       2.0 },
        { "duration=\"0\"",                          2.0 },
        { "timescale=\"48000\" duration=\"96000\"",  2.0 },
        { "timescale=\"1000\" duration=\"3840\"",    3.84 },
        { "duration=\"4\"",                          4.0 },
        { "timescale=\"0\" duration=\"4\"",          2.0 },
        { "timescale=\"-5\" duration=\"4\"",         2.0 },
        { "timescale=\"1000\" duration=\"-3840\"",   2.0 },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$.m4s\" " + juce::String (c.attributes) + "/>",
                                                  "mediaPresentationDuration=\"PT10S\""));
        ASSERT_TRUE (p.ok);
        EXPECT_DOUBLE_EQ (p.info.segmentDuration, c.expected) << c.attributes;
    }
}

TEST (DashSegmentTemplate, StaticCountComesFromThePTDurationOrIs1000)
{
    struct Case { const char* duration; const char* templateAttributes; size_t expectedCount; };
    const Case cases[] = {
        { "PT1M",       "duration=\"4\"",                          15 },
        { "PT61S",      "duration=\"4\"",                          16 },
        { "PT1H30M",    "duration=\"2\"",                          2700 },
        { "PT2M5.5S",   "duration=\"1\"",                          126 },
        { "pt45s",      "timescale=\"1000\" duration=\"3840\"",    12 },
        { "PT0.5H",     "duration=\"60\"",                         30 },
        { nullptr,      "duration=\"4\"",                          1000 },
        { "P1DT1H",     "duration=\"4\"",                          1000 },
        { "PT0S",       "duration=\"4\"",                          1000 },
        { "PTxyz",      "duration=\"4\"",                          1000 },
        { "",           "duration=\"4\"",                          1000 },
    };

    for (const auto& c : cases)
    {
        const juce::String mpdAttributes = c.duration != nullptr ? "mediaPresentationDuration=\"" + juce::String (c.duration) + "\"" : "";
        const auto p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$.m4s\" startNumber=\"7\" "
                                                  + juce::String (c.templateAttributes) + "/>", mpdAttributes));
        ASSERT_TRUE (p.ok);
        EXPECT_FALSE (p.info.isDynamic);
        EXPECT_EQ (p.info.startNumber, 7);
        ASSERT_EQ (p.info.segmentUrls.size(), c.expectedCount) << (c.duration != nullptr ? c.duration : "(none)");
        EXPECT_EQ (p.url (0), "http://media.test/x/s7.m4s");
        EXPECT_EQ (p.last(), "http://media.test/x/s" + juce::String (7 + (int) c.expectedCount - 1) + ".m4s");
    }
}

TEST (DashSegmentTemplate, LiveWindowIsSixAroundTheLiveEdge)
{
    struct Case { juce::String availabilityStart; int startNumber; const char* duration; int first; };
    const Case cases[] = {
        { isoTime (fixedNowMs - 100000), 1,   "duration=\"2\"", 48 },   // edge 51
        { isoTime (fixedNowMs - 100000), 10,  "duration=\"2\"", 57 },   // edge 60
        { isoTime (fixedNowMs - 4000),   1,   "duration=\"2\"", 1 },    // edge 3, window not below startNumber
        { isoTime (fixedNowMs - 100000), 1,   "timescale=\"1000\" duration=\"3840\"", 24 }, // 100/3.84 = 26.04: edge 27
        { isoTime (fixedNowMs - 100000), 1,   "",               48 },   // no duration: 2 s
        { isoTime (fixedNowMs + 60000),  5,   "duration=\"2\"", 5 },    // start in the future
        { "not a time",                  5,   "duration=\"2\"", 5 },
        { "",                            5,   "duration=\"2\"", 5 },
    };

    for (const auto& c : cases)
    {
        const juce::String mpd = "type=\"DYNAMIC\"" + (c.availabilityStart.isNotEmpty() ? " availabilityStartTime=\"" + c.availabilityStart + "\"" : juce::String());
        const auto p = parse (withRepresentation ("<SegmentTemplate media=\"live_$Number$_$Time$.m4s\" startNumber=\""
                                                  + juce::String (c.startNumber) + "\" " + c.duration + "/>", mpd));
        ASSERT_TRUE (p.ok);
        EXPECT_TRUE (p.info.isDynamic);
        ASSERT_EQ (p.info.segmentUrls.size(), 6u) << c.availabilityStart;
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ (p.url ((size_t) k), "http://media.test/x/live_" + juce::String (c.first + k) + "_0.m4s") << c.availabilityStart;
    }
}

TEST (DashSegmentTemplate, TimelineListsEveryEntryWithRunningTimeAndNumber)
{
    struct Case { const char* entries; std::vector<const char*> expected; };
    const Case cases[] = {
        { "<S t=\"0\" d=\"1000\" r=\"2\"/><S d=\"500\"/>",
          { "10_0", "11_1000", "12_2000", "13_3000" } },
        // r = -1 and no t: nothing, running values untouched.
        { "<S d=\"1000\"/><S d=\"700\" r=\"-1\"/><S d=\"1000\"/>",
          { "10_0", "11_1000" } },
        // A positive t sets the running time, also on an entry that lists nothing.
        { "<S d=\"1000\"/><S t=\"50000\" d=\"1\" r=\"-3\"/><S d=\"10\"/>",
          { "10_0", "11_50000" } },
        // t = 0 or negative keeps the running time.
        { "<S t=\"500\" d=\"100\"/><S t=\"0\" d=\"100\"/><S t=\"-9\" d=\"100\"/>",
          { "10_500", "11_600", "12_700" } },
        { "", {} },
        { "<S d=\"1000\" r=\"-1\"/>", {} },
    };

    for (const auto& c : cases)
    {
        // A live timeline lists the same entries from the newest three on.
        for (const auto* type : { "static", "dynamic" })
        {
            const auto p = parse (withRepresentation (timelineTemplate ("$Number$_$Time$", 10, c.entries),
                                                      "type=\"" + juce::String (type) + "\" availabilityStartTime=\"" + isoTime (fixedNowMs - 1000000) + "\""));
            const size_t first = juce::String (type) == "dynamic" && c.expected.size() > 3 ? c.expected.size() - 3 : 0;
            ASSERT_TRUE (p.ok) << c.entries;
            ASSERT_EQ (p.info.segmentUrls.size(), c.expected.size() - first) << c.entries;
            for (size_t i = first; i < c.expected.size(); ++i)
                EXPECT_EQ (p.url (i - first), "http://media.test/x/" + juce::String (c.expected[i])) << c.entries;
        }
    }
}

TEST (DashSegmentTemplate, TheFirstTemplateFromRepresentationSetOrPeriodIsUsedWhole)
{
    const auto xml = "<MPD><Period><SegmentTemplate media=\"period_$Number$\" duration=\"8\"/>"
                     "<AdaptationSet contentType=\"audio\"><SegmentTemplate media=\"set_$Number$\" timescale=\"1000\" duration=\"3000\"/>"
                     "<Representation id=\"r\"><SegmentTemplate media=\"rep_$Number$\" duration=\"3000\"/></Representation>"
                     "</AdaptationSet></Period></MPD>";
    auto p = parse (xml);
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/rep_1");
    EXPECT_DOUBLE_EQ (p.info.segmentDuration, 3000.0);   // the set's timescale is not merged in

    p = parse ("<MPD><Period><SegmentTemplate media=\"period_$Number$\" duration=\"8\"/>"
               "<AdaptationSet contentType=\"audio\"><Representation id=\"r\"/></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/period_1");
    EXPECT_DOUBLE_EQ (p.info.segmentDuration, 8.0);
}

//==============================================================================
TEST (DashSegmentList, ListsTheEntriesAsWritten)
{
    const auto p = parse ("<MPD type=\"static\"><Period><AdaptationSet mimeType=\"audio/webm\"><Representation id=\"r\">"
                          "<SegmentList><Initialization sourceURL=\"init.webm\"/>"
                          "<SegmentURL media=\"a_$Number$.webm\"/><SegmentURL/><SegmentURL media=\"\"/>"
                          "<SegmentURL media=\"https://cdn.test/b.webm\"/></SegmentList>"
                          "</Representation></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.initUrl, "http://media.test/x/init.webm");
    ASSERT_EQ (p.info.segmentUrls.size(), 2u);
    EXPECT_EQ (p.url (0), "http://media.test/x/a_$Number$.webm");
    EXPECT_EQ (p.url (1), "https://cdn.test/b.webm");
    EXPECT_EQ (p.info.mimeType, "audio/webm");
    EXPECT_DOUBLE_EQ (p.info.segmentDuration, 0.0);   // caller's values stay
    EXPECT_EQ (p.info.startNumber, 1);
}

TEST (DashSegmentList, ASetLevelListServesButNotAPeriodLevelOne)
{
    auto p = parse ("<MPD><Period><AdaptationSet contentType=\"audio\"><SegmentList><SegmentURL media=\"s1\"/></SegmentList>"
                    "<Representation id=\"r\"/></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    ASSERT_EQ (p.info.segmentUrls.size(), 1u);
    EXPECT_EQ (p.url (0), "http://media.test/x/s1");

    // Period level: ignored, so the single-URL fallback applies.
    p = parse ("<MPD><Period><SegmentList><SegmentURL media=\"s1\"/></SegmentList>"
               "<AdaptationSet contentType=\"audio\"><Representation id=\"r\"/></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    ASSERT_EQ (p.info.segmentUrls.size(), 1u);
    EXPECT_EQ (p.url (0), manifestUrl);
}

TEST (DashSingleUrl, TheFinalBaseIsTheOnlySegment)
{
    auto p = parse ("<MPD><Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"r\">"
                    "<BaseURL>audio/track.mp4</BaseURL></Representation></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    ASSERT_EQ (p.info.segmentUrls.size(), 1u);
    EXPECT_EQ (p.url (0), "http://media.test/x/audio/track.mp4");
    EXPECT_TRUE (p.info.initUrl.isEmpty());

    p = parse ("<MPD><Period><AdaptationSet mimeType=\"audio/mp4\"/></Period></MPD>");
    ASSERT_TRUE (p.ok);
    ASSERT_EQ (p.info.segmentUrls.size(), 1u);
    EXPECT_EQ (p.url (0), manifestUrl);
}

//==============================================================================
TEST (DashBaseUrl, EachLevelJoinsInTurn)
{
    struct Case { const char* mpd; const char* period; const char* set; const char* rep; const char* expected; };
    const Case cases[] = {
        { nullptr, nullptr, nullptr, nullptr,              "http://media.test/x/s1.m4s" },
        { "http://cdn.test/root/", nullptr, nullptr, nullptr, "http://cdn.test/root/s1.m4s" },
        { "http://cdn.test/root/", "p1/", nullptr, nullptr,   "http://cdn.test/root/p1/s1.m4s" },  // Period joins the MPD's base
        { "http://cdn.test/root/", "p1/", "set/", "rep/",     "http://cdn.test/root/p1/set/rep/s1.m4s" },
        { "mpd/", "https://period.test/p/", "set/", nullptr,  "https://period.test/p/set/s1.m4s" },
        { nullptr, nullptr, "set/", "rep/",                   "http://media.test/x/set/rep/s1.m4s" },
        { nullptr, nullptr, "set/", "https://rep.test/r/",    "https://rep.test/r/s1.m4s" },
        { "  ", nullptr, "  \n ", nullptr,                    "http://media.test/x/s1.m4s" },     // blank BaseURLs do not count
        { "  mpd/  ", nullptr, nullptr, nullptr,              "http://media.test/x/mpd/s1.m4s" },
        { "/cdn/a/b/", "../c/", "./", nullptr,                 "http://media.test/cdn/a/c/s1.m4s" },
        { nullptr, "//other.test/p/", nullptr, "../r/",        "http://other.test/r/s1.m4s" },
    };

    auto baseUrl = [] (const char* text) { return text != nullptr ? "<BaseURL>" + juce::String (text) + "</BaseURL>" : juce::String(); };

    for (const auto& c : cases)
    {
        const auto xml = "<MPD>" + baseUrl (c.mpd) + "<Period>" + baseUrl (c.period)
                       + "<AdaptationSet mimeType=\"audio/mp4\">" + baseUrl (c.set)
                       + "<Representation id=\"r\">" + baseUrl (c.rep)
                       + "<SegmentTemplate media=\"s$Number$.m4s\" duration=\"1\"/></Representation></AdaptationSet></Period></MPD>";
        const auto p = parse (xml);
        ASSERT_TRUE (p.ok);
        EXPECT_EQ (p.url (0), juce::String (c.expected)) << xml;
    }
}

TEST (DashBaseUrl, SegmentUrlsResolveLikeAnyReference)
{
    // Absolute-path and dot-segment media names, under a manifest URL whose query holds a "/".
    const auto xml = juce::String ("<MPD><Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"r\">"
                                   "<SegmentTemplate initialization=\"../init.mp4\" media=\"/live/$Number$.m4s\" duration=\"1\"/>"
                                   "</Representation></AdaptationSet></Period></MPD>");
    const auto p = parse (xml, "http://media.test/x/y/m.mpd?token=a/b");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.initUrl, juce::String ("http://media.test/x/init.mp4"));
    EXPECT_EQ (p.url (0), juce::String ("http://media.test/live/1.m4s"));
}

TEST (DashBaseUrl, OnlyTheFirstBaseUrlCountsAndASetStandingInAppliesItsOnce)
{
    auto p = parse ("<MPD><BaseURL>  </BaseURL><BaseURL>second/</BaseURL><Period><AdaptationSet contentType=\"audio\">"
                    "<SegmentTemplate media=\"s$Number$\" duration=\"1\"/></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/s1");

    // No Representation: the set stands in for it, and its relative BaseURL is joined once.
    p = parse ("<MPD><Period><AdaptationSet contentType=\"audio\"><BaseURL>audio/</BaseURL>"
               "<SegmentTemplate media=\"s$Number$\" duration=\"1\"/></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/audio/s1");
}

//==============================================================================
TEST (DashAudioChoice, FirstAudioSetOfTheFirstPeriodThatHasOne)
{
    const auto p = parse ("<MPD><Period><BaseURL>p1/</BaseURL><AdaptationSet mimeType=\"video/mp4\"><Representation id=\"v\" mimeType=\"video/mp4\"/></AdaptationSet></Period>"
                          "<Period><BaseURL>p2/</BaseURL><AdaptationSet mimeType=\"video/mp4\"/>"
                          "<AdaptationSet><Representation id=\"v2\" mimeType=\"video/mp4\" bandwidth=\"5\"><BaseURL>v2.mp4</BaseURL></Representation>"
                          "<Representation id=\"a\" mimeType=\"Audio/MP4\" bandwidth=\"1\"><BaseURL>a.mp4</BaseURL></Representation></AdaptationSet>"
                          "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"late\"/></AdaptationSet></Period>"
                          "<Period><AdaptationSet mimeType=\"audio/webm\"/></Period></MPD>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.mimeType, "Audio/MP4");
    // The chosen Representation is the best bandwidth of the whole set, audio or not.
    EXPECT_EQ (p.url (0), "http://media.test/x/p2/v2.mp4");
}

TEST (DashAudioChoice, HighestBandwidthWinsEarliestOfEqualsNeverNegative)
{
    struct Case { const char* representations; const char* expectedId; };
    const Case cases[] = {
        { "<Representation id=\"lo\" bandwidth=\"64000\"/><Representation id=\"hi\" bandwidth=\"128000\"/>", "hi" },
        { "<Representation id=\"first\" bandwidth=\"96000\"/><Representation id=\"second\" bandwidth=\"96000\"/>", "first" },
        { "<Representation id=\"neg\" bandwidth=\"-5\"/><Representation id=\"none\"/>", "none" },
        { "<Representation id=\"junk\" bandwidth=\"fast\"/><Representation id=\"neg\" bandwidth=\"-1\"/>", "junk" },
        { "<Representation id=\"huge\" bandwidth=\"99999999999\"/><Representation id=\"max\" bandwidth=\"2147483647\"/>", "huge" },
        { "<Representation bandwidth=\"5\"/>", "1" },
        { "", "1" },
    };

    for (const auto& c : cases)
    {
        const auto p = parse ("<MPD><Period><AdaptationSet contentType=\"audio\">" + juce::String (c.representations)
                              + "<SegmentTemplate media=\"$RepresentationID$_$Bandwidth$\" duration=\"1\"/></AdaptationSet></Period></MPD>");
        ASSERT_TRUE (p.ok);
        EXPECT_TRUE (p.url (0).startsWith ("http://media.test/x/" + juce::String (c.expectedId) + "_")) << c.representations << " -> " << p.url (0);
    }

    // Without Representations the bandwidth is the running best, -1.
    const auto p = parse ("<MPD><Period><AdaptationSet contentType=\"audio\"><SegmentTemplate media=\"$RepresentationID$_$Bandwidth$\" duration=\"1\"/>"
                          "</AdaptationSet></Period></MPD>");
    EXPECT_EQ (p.url (0), "http://media.test/x/1_-1");
}

TEST (DashAudioChoice, MimeTypeOfTheSetTheRepresentationOrAudioMp4)
{
    struct Case { const char* set; const char* expected; };
    const Case cases[] = {
        { "<AdaptationSet contentType=\"audio\"><Representation id=\"r\"/></AdaptationSet>",                        "audio/mp4" },
        { "<AdaptationSet contentType=\"AUDIO\"><Representation id=\"r\" mimeType=\"audio/webm\"/></AdaptationSet>", "audio/webm" },
        { "<AdaptationSet mimeType=\"audio/aac\"><Representation id=\"r\" mimeType=\"audio/webm\"/></AdaptationSet>", "audio/aac" },
        { "<AdaptationSet><Representation mimeType=\"audio/ogg\"/></AdaptationSet>",                                  "audio/ogg" },
    };

    for (const auto& c : cases)
    {
        const auto p = parse ("<MPD><Period>" + juce::String (c.set) + "</Period></MPD>");
        ASSERT_TRUE (p.ok) << c.set;
        EXPECT_EQ (p.info.mimeType, juce::String (c.expected)) << c.set;
    }
}

TEST (DashElementLookup, NamesMatchWholeInAnyCaseAndPrefixesHideElements)
{
    auto p = parse ("<mpd TYPE=\"x\"><PERIOD><adaptationset mimeType=\"audio/mp4\"><REPRESENTATION id=\"r\">"
                    "<segmenttemplate media=\"s$Number$\" duration=\"1\"/></REPRESENTATION></adaptationset></PERIOD></mpd>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/s1");

    p = parse ("<dash:MPD xmlns:dash=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\"><dash:Period><dash:AdaptationSet mimeType=\"audio/mp4\">"
               "</dash:AdaptationSet></dash:Period></dash:MPD>");
    EXPECT_FALSE (p.ok);
    EXPECT_EQ (p.failure, "No audio in MPD");
    EXPECT_TRUE (p.info.isDynamic);   // written before the failure

    // Elements nested deeper than a direct child are not found.
    p = parse ("<MPD><Wrapper><Period><AdaptationSet mimeType=\"audio/mp4\"/></Period></Wrapper></MPD>");
    EXPECT_FALSE (p.ok);
    EXPECT_EQ (p.failure, "No audio in MPD");

    // A longer name is another name.
    p = parse ("<MPD><Periods><AdaptationSet mimeType=\"audio/mp4\"/></Periods></MPD>");
    EXPECT_EQ (p.failure, "No audio in MPD");
}

//==============================================================================
TEST (DashParseFailures, EachGivesItsText)
{
    struct Case { juce::String text; const char* failure; };
    const Case cases[] = {
        { "",                                                   "Empty MPD response" },
        { "<MPD><Period>",                                       "MPD XML parse error" },
        { "not xml at all",                                      "MPD XML parse error" },
        { "<MPD attr=unquoted/>",                                "MPD XML parse error" },
        { "<MPD><Period></MPD>",                                 "MPD XML parse error" },
        { "   ",                                                 "MPD XML parse error" },
        { "<MPD/>",                                              "No audio in MPD" },
        { "<MPD><Period><AdaptationSet mimeType=\"video/mp4\" contentType=\"video\"/></Period></MPD>", "No audio in MPD" },
        { "<MPD><Period><AdaptationSet contentType=\"audiox\"/></Period></MPD>",                       "No audio in MPD" },
        // A manifest has no DTD, so no entity of its own; nesting beyond any manifest's is
        // refused. A malformed character reference is kept as text, harmlessly.
        { "<!DOCTYPE MPD [<!ENTITY a \"&xa;\">]><MPD>&a;</MPD>",  "MPD XML parse error" },
        { "<!DOCTYPE MPD SYSTEM \"/etc/hostname\"><MPD/>",        "MPD XML parse error" },
        { "<MPD>&#x",                                             "MPD XML parse error" },
        { "<MPD a=\"&#x\"/>",                                     "No audio in MPD" },
        { "<MPD>&#0;</MPD>",                                      "No audio in MPD" },
        { "<MPD>&#x110000;</MPD>",                                "No audio in MPD" },
        { "<MPD><Period><?pi?>text</Period></MPD>",               "No audio in MPD" },   // well-formed
        { juce::String::repeatedString ("<a>", 100000) + juce::String::repeatedString ("</a>", 100000), "MPD XML parse error" },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (c.text);
        EXPECT_FALSE (p.ok) << c.text.substring (0, 60);
        EXPECT_EQ (p.failure, juce::String (c.failure)) << c.text.substring (0, 60);
        EXPECT_TRUE (p.info.segmentUrls.empty());
    }
}

TEST (DashParseFailures, WellFormedSpecialsStillParse)
{
    const auto p = parse ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- comment <a><a> -->\n"
                          "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles='urn:a&amp;b'>\n"
                          "<Period><AdaptationSet mimeType=\"audio/mp4\"><![CDATA[ <x> ]]>"
                          "<Representation id=\"&#x41;&#66;&lt;\"><SegmentTemplate media=\"$RepresentationID$-$Number$\" duration=\"1\"/>"
                          "</Representation></AdaptationSet></Period></MPD>\n<?after the root?>\n");
    ASSERT_TRUE (p.ok) << p.failure;
    EXPECT_EQ (p.url (0), "http://media.test/x/AB<-1");
}

TEST (DashParseFailures, AnAudioSetWithoutSegmentsIsAnEmptySuccess)
{
    for (const auto* entries : { "", "<S d=\"4\" r=\"-1\"/><S d=\"4\" r=\"-7\"/>" })
    {
        const auto p = parse (withRepresentation (timelineTemplate ("s$Number$", 1, entries)));
        EXPECT_TRUE (p.ok);
        EXPECT_TRUE (p.info.segmentUrls.empty());
        EXPECT_EQ (p.info.mimeType, "audio/mp4");
    }
}

//==============================================================================
TEST (DashUrlBounds, ManifestsAskingForMillionsOfUrlsAreCutShortQuickly)
{
    const auto started = std::chrono::steady_clock::now();
    constexpr auto cap = DashManifestParser::maxSegmentUrls;

    // Static template: 10^9 hours of 1-second segments.
    auto p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" duration=\"1\"/>", "mediaPresentationDuration=\"PT1000000000H\""));
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.segmentUrls.size(), cap);
    EXPECT_EQ (p.url (0), "http://media.test/x/s1");

    // A static timeline entry that repeats two billion times keeps its first entries.
    p = parse (withRepresentation (timelineTemplate ("s$Number$_$Time$", 1, "<S t=\"0\" d=\"10\" r=\"2000000000\"/>")));
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.segmentUrls.size(), cap);
    EXPECT_EQ (p.url (0), "http://media.test/x/s1_0");

    // A live timeline keeps its newest entries: the live edge is at its end.
    p = parse (withRepresentation (timelineTemplate ("s$Number$_$Time$", 1, "<S t=\"0\" d=\"10\" r=\"1999999999\"/><S d=\"7\"/>"), "type=\"dynamic\""));
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.segmentUrls.size(), (size_t) DashManifestParser::liveWindowBehindEdge);
    EXPECT_EQ (p.last(), "http://media.test/x/s2000000001_20000000000");

    // A long id repeated in a long pattern cannot build gigabytes of text.
    const auto longId = juce::String::repeatedString ("i", 100000);
    const auto longMedia = juce::String::repeatedString ("$RepresentationID$", 20000);
    p = parse (withRepresentation ("<SegmentTemplate initialization=\"" + longMedia + "\" media=\"" + longMedia + "\" duration=\"1\"/>",
                                   "mediaPresentationDuration=\"PT1000H\"", "id=\"" + longId + "\""));
    ASSERT_TRUE (p.ok);
    EXPECT_TRUE (p.info.segmentUrls.empty());
    EXPECT_TRUE (p.info.initUrl.isEmpty());

    // Near the byte budget: every URL is long, so fewer than the count bound fit.
    const auto longName = juce::String::repeatedString ("n", 4000);
    p = parse (withRepresentation ("<SegmentTemplate media=\"" + longName + "$Number$\" duration=\"1\"/>", "mediaPresentationDuration=\"PT1000H\""));
    ASSERT_TRUE (p.ok);
    EXPECT_GT (p.info.segmentUrls.size(), 1000u);
    EXPECT_LT (p.info.segmentUrls.size(), cap);

    // Live edge arithmetic far beyond 32-bit numbers stays inside them.
    p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" timescale=\"4000000000\" duration=\"1\"/>",
                                   "type=\"dynamic\" availabilityStartTime=\"1971-01-01T00:00:00Z\""));
    ASSERT_TRUE (p.ok);
    ASSERT_EQ (p.info.segmentUrls.size(), 6u);
    EXPECT_EQ (p.last(), "http://media.test/x/s2147483647");

    EXPECT_LT (std::chrono::steady_clock::now() - started, quickly());
}

// Entries dropped for leading off http(s) still cost their expansion: before they counted
// against no bound, and a timeline of billions of them kept a worker spinning for good.
TEST (DashUrlBounds, DroppedEntriesCountAgainstTheBoundsAndAStopEndsTheExpansion)
{
    EXPECT_EXIT ({
        ::alarm (60);
        const juce::String ftpBase = "<BaseURL>ftp://elsewhere.test/</BaseURL>";
        for (const auto* type : { "static", "dynamic" })
        {
            const auto p = parse (withRepresentation (ftpBase + timelineTemplate ("s$Number$", 1,
                                      "<S t=\"0\" d=\"1\" r=\"2147483646\"/><S d=\"1\" r=\"2147483646\"/>"),
                                  juce::String ("type=\"") + type + "\""));
            if (! p.ok || ! p.info.segmentUrls.empty())
                std::_Exit (1);
        }

        // Asked to stop, the expansion ends at its next look.
        int asked = 0;
        Info info;
        DashManifestParser::parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" duration=\"1\"/>",
                                                       "mediaPresentationDuration=\"PT1000000H\""),
                                   manifestUrl, info, fixedNowMs, [&] { return ++asked >= 2; });
        std::_Exit (asked == 2 && info.segmentUrls.size() < 10000 ? 0 : 2);
    }, ::testing::ExitedWithCode (0), "");
}

// A live list starts near its newest entry, as a live timeline does; identities stay positions.
TEST (DashSegmentList, ALiveListStartsAFewEntriesBehindItsNewest)
{
    juce::String entries;
    for (int i = 1; i <= 10; ++i)
        entries += "<SegmentURL media=\"s" + juce::String (i) + ".m4s\"/>";

    const auto live = parse (withRepresentation ("<SegmentList timescale=\"48000\" duration=\"192000\">" + entries + "</SegmentList>",
                                                 "type=\"dynamic\""));
    ASSERT_TRUE (live.ok);
    ASSERT_EQ (live.info.segmentUrls.size(), (size_t) DashManifestParser::liveWindowBehindEdge);
    EXPECT_EQ (live.info.segmentUrls.front(), "http://media.test/x/s8.m4s");
    EXPECT_EQ (live.info.segmentIds.front(), 8);
    EXPECT_EQ (live.info.longestSegment, 4.0);
    EXPECT_EQ (live.info.bandwidth, 128000);

    const auto recorded = parse (withRepresentation ("<SegmentList>" + entries + "</SegmentList>"));
    EXPECT_EQ (recorded.info.segmentUrls.size(), 10u);
}

TEST (DashUrlBounds, NumbersWrapAndValuesSaturateWithoutOverflow)
{
    auto p = parse (withRepresentation (timelineTemplate ("s$Number$_$Time$", 2147483646,
                                                          "<S t=\"9223372036854775807\" d=\"2147483647\" r=\"2\"/>")));
    ASSERT_TRUE (p.ok);
    ASSERT_EQ (p.info.segmentUrls.size(), 3u);
    EXPECT_EQ (p.url (0), "http://media.test/x/s2147483646_9223372036854775807");
    EXPECT_EQ (p.url (2), "http://media.test/x/s-2147483648_-9223372032559808515");

    p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" startNumber=\"99999999999\" duration=\"1\"/>", "mediaPresentationDuration=\"PT2S\""));
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.startNumber, 2147483647);

    // Far beyond 64 bits, in both directions.
    p = parse (withRepresentation (timelineTemplate ("s$Time$", 1, "<S t=\"-99999999999999999999999\" d=\"1\"/>"
                                                                   "<S t=\"999999999999999999999999999\" d=\"1\"/>")));
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/s0");
    EXPECT_EQ (p.url (1), "http://media.test/x/s9223372036854775807");

    p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" startNumber=\"-2147483648\" duration=\"1\"/>", "mediaPresentationDuration=\"PT1S\""));
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/s-2147483648");
}

//==============================================================================
TEST (DashBaseUrl, OnlyTheChosenPeriodJoinsAndAbsoluteReferencesStartAgain)
{
    // The video Period's BaseURL belongs to that Period only.
    auto p = parse ("<MPD><BaseURL>root/</BaseURL><Period><BaseURL>video/</BaseURL><AdaptationSet mimeType=\"video/mp4\"/></Period>"
                    "<Period><AdaptationSet mimeType=\"audio/mp4\"><SegmentTemplate media=\"s$Number$\" duration=\"1\"/>"
                    "</AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.url (0), "http://media.test/x/root/s1");

    // Each level joins the one above; an absolute one replaces everything above it.
    p = parse ("<MPD><BaseURL>https://a.test/mpd/</BaseURL><Period><BaseURL>per/</BaseURL><AdaptationSet mimeType=\"audio/mp4\">"
               "<BaseURL>https://b.test/set/</BaseURL><Representation id=\"r\"><BaseURL>rep/</BaseURL>"
               "<SegmentList><Initialization sourceURL=\"init.mp4\"/><SegmentURL media=\"s1.m4s\"/></SegmentList>"
               "</Representation></AdaptationSet></Period></MPD>");
    ASSERT_TRUE (p.ok);
    EXPECT_EQ (p.info.initUrl, "https://b.test/set/rep/init.mp4");
    EXPECT_EQ (p.url (0), "https://b.test/set/rep/s1.m4s");
}

TEST (DashBaseUrl, ARemoteManifestLeadsOnlyToHttpAndALocalOneMayNameFiles)
{
    struct Case
    {
        const char* mpdUrl;
        const char* mpdBase;
        const char* repBase;
        const char* list;             // SegmentList entries
        const char* expectedInit;
        std::vector<const char*> expected;
    };

    const Case cases[] = {
        // A local BaseURL in a remote manifest: nothing below it is fetched.
        { "http://media.test/x/m.mpd", "file:///etc/", nullptr,
          "<Initialization sourceURL=\"init.mp4\"/><SegmentURL media=\"a.m4s\"/>", "", {} },
        { "https://media.test/x/m.mpd", nullptr, "FILE:///var/media/",
          "<SegmentURL media=\"a.m4s\"/>", "", {} },
        // Local entries are dropped, remote ones kept.
        { "http://media.test/x/m.mpd", nullptr, nullptr,
          "<Initialization sourceURL=\"file:///init.mp4\"/><SegmentURL media=\"file:///etc/passwd\"/><SegmentURL media=\"b.m4s\"/>"
          "<SegmentURL media=\"file:/etc/shadow\"/><SegmentURL media=\"https://cdn.test/c.m4s\"/>",
          "", { "http://media.test/x/b.m4s", "https://cdn.test/c.m4s" } },
        // An absolute http BaseURL below a local one starts again from the network.
        { "http://media.test/x/m.mpd", "file:///etc/", "http://cdn.test/r/",
          "<SegmentURL media=\"a.m4s\"/>", "", { "http://cdn.test/r/a.m4s" } },
        // A local manifest may name local files, relative or absolute, and remote ones.
        { "file:///media/x/m.mpd", nullptr, nullptr,
          "<Initialization sourceURL=\"init.mp4\"/><SegmentURL media=\"a.m4s\"/><SegmentURL media=\"file:///other/b.m4s\"/>"
          "<SegmentURL media=\"http://cdn.test/c.m4s\"/>",
          "file:///media/x/init.mp4", { "file:///media/x/a.m4s", "file:///other/b.m4s", "http://cdn.test/c.m4s" } },
    };

    auto baseUrl = [] (const char* text) { return text != nullptr ? "<BaseURL>" + juce::String (text) + "</BaseURL>" : juce::String(); };

    for (const auto& c : cases)
    {
        const auto p = parse ("<MPD>" + baseUrl (c.mpdBase) + "<Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"r\">"
                              + baseUrl (c.repBase) + "<SegmentList>" + c.list + "</SegmentList></Representation></AdaptationSet></Period></MPD>",
                              c.mpdUrl);
        ASSERT_TRUE (p.ok) << c.list;
        EXPECT_EQ (p.info.initUrl, juce::String (c.expectedInit)) << c.list;
        ASSERT_EQ (p.info.segmentUrls.size(), c.expected.size()) << c.list;
        ASSERT_EQ (p.info.segmentIds.size(), c.expected.size()) << c.list;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ (p.url (i), juce::String (c.expected[i])) << c.list;
    }

    // A local template in a remote manifest names no segment and no initialization.
    const auto p = parse (withRepresentation ("<SegmentTemplate initialization=\"file:///init.mp4\" media=\"file:///seg$Number$.m4s\" duration=\"2\"/>",
                                              "mediaPresentationDuration=\"PT10S\""));
    ASSERT_TRUE (p.ok);
    EXPECT_TRUE (p.info.initUrl.isEmpty());
    EXPECT_TRUE (p.info.segmentUrls.empty());
}

//==============================================================================
namespace
{
    // Two hours of one-second segments as a live timeline: one S per segment, as DVR
    // manifests often list them, starting at `firstTime`.
    juce::String twoHourTimeline (const juce::String& mpdAttributes, int64_t firstTime = 0)
    {
        juce::String entries;
        entries.preallocateBytes (7200 * 24);
        for (int64_t k = 0; k < 7200; ++k)
            entries << "<S t=\"" << juce::String (firstTime + k) << "\" d=\"1\"/>";
        return withRepresentation (timelineTemplate ("$Number$_$Time$", 100, entries), "type=\"dynamic\" " + mpdAttributes);
    }
}

TEST (DashLiveTimeline, StartsNearTheNewestEntryOrTheSuggestedDelayBeforeIt)
{
    struct Case { const char* mpdAttributes; int64_t firstTime; int64_t expectedFirst; };
    const Case cases[] = {
        { "",                                          0,      7197 },   // the newest three
        { "suggestedPresentationDelay=\"PT10S\"",       0,      7190 },   // the entry playing 10 s before the end
        { "suggestedPresentationDelay=\"PT1S\"",        0,      7197 },   // a short delay never narrows the window
        { "suggestedPresentationDelay=\"PT3H\"",        0,      0 },      // more than the timeline: all of it
        { "suggestedPresentationDelay=\"junk\"",        0,      7197 },
        { "suggestedPresentationDelay=\"PT10S\"",       50000,  57190 },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (twoHourTimeline (c.mpdAttributes, c.firstTime));
        ASSERT_TRUE (p.ok) << c.mpdAttributes;
        const auto expectedCount = (size_t) (c.firstTime + 7200 - c.expectedFirst);
        ASSERT_EQ (p.info.segmentUrls.size(), expectedCount) << c.mpdAttributes;
        ASSERT_EQ (p.info.segmentIds.size(), expectedCount);

        // Identities are the start times; numbers still count from startNumber.
        const int64_t firstNumber = 100 + c.expectedFirst - c.firstTime;
        EXPECT_EQ (p.info.segmentIds.front(), c.expectedFirst) << c.mpdAttributes;
        EXPECT_EQ (p.info.segmentIds.back(), c.firstTime + 7199);
        EXPECT_EQ (p.url (0), "http://media.test/x/" + juce::String (firstNumber) + "_" + juce::String (c.expectedFirst)) << c.mpdAttributes;
    }

    // A static timeline still lists everything.
    auto text = twoHourTimeline ({}).replace ("type=\"dynamic\"", "type=\"static\"");
    EXPECT_EQ (parse (text).info.segmentUrls.size(), 7200u);
}

TEST (DashLiveTimeline, TheSameEntriesKeepTheirIdentityAcrossRefreshes)
{
    // Per-refresh tokens in the URLs change nothing: the identity is the entry's time.
    const auto first = parse (withRepresentation (timelineTemplate ("s$Time$.m4s?token=one", 1,
                                                                    "<S t=\"1000\" d=\"10\" r=\"5\"/>"), "type=\"dynamic\""));
    const auto second = parse (withRepresentation (timelineTemplate ("s$Time$.m4s?token=two", 3,
                                                                     "<S t=\"1020\" d=\"10\" r=\"5\"/>"), "type=\"dynamic\""));
    ASSERT_TRUE (first.ok && second.ok);
    EXPECT_EQ (first.info.segmentIds, (std::vector<int64_t> { 1030, 1040, 1050 }));
    EXPECT_EQ (second.info.segmentIds, (std::vector<int64_t> { 1050, 1060, 1070 }));
}

TEST (DashLiveTemplate, AOneNanosecondSegmentMovesTheEdgeNoFasterThanTheFloor)
{
    const auto at = [] (int64_t nowMs)
    {
        return parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" timescale=\"1000000000\" duration=\"1\"/>",
                                          "type=\"dynamic\" availabilityStartTime=\"" + isoTime (fixedNowMs - 100000) + "\""),
                      manifestUrl, nowMs);
    };

    const auto p = at (fixedNowMs);
    ASSERT_TRUE (p.ok);
    EXPECT_DOUBLE_EQ (p.info.segmentDuration, DashManifestParser::minLiveSegmentDuration);
    ASSERT_EQ (p.info.segmentUrls.size(), 6u);
    EXPECT_EQ (p.info.segmentIds.front(), 198);   // 100 s at 0.5 s: edge 201
    EXPECT_EQ (p.url (0), "http://media.test/x/s198");

    // A second later the window has moved by two segments, not by a billion.
    EXPECT_EQ (at (fixedNowMs + 1000).info.segmentIds.front(), 200);

    // A static template keeps its duration as written.
    const auto staticOne = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" timescale=\"1000000000\" duration=\"1\"/>",
                                                      "mediaPresentationDuration=\"PT1S\""));
    EXPECT_DOUBLE_EQ (staticOne.info.segmentDuration, 1.0e-9);
    EXPECT_EQ (staticOne.info.segmentUrls.size(), DashManifestParser::maxSegmentUrls);
}

//==============================================================================
TEST (DashLiveTiming, IsoDurationsInSeconds)
{
    struct Case { const char* text; double seconds; };
    const Case cases[] = {
        { "PT2S", 2.0 }, { "PT0.5S", 0.5 }, { "PT1,5S", 1.5 }, { "PT1M30S", 90.0 }, { "PT1H", 3600.0 },
        { "P1DT1H", 90000.0 }, { "P0Y0M0DT0H0M2.000S", 2.0 }, { "P1W", 604800.0 }, { " PT4S ", 4.0 },
        { "", 0.0 }, { "junk", 0.0 }, { "P", 0.0 }, { "PT", 0.0 }, { "P2S", 0.0 }, { "PT2S5M", 0.0 },
        { "-PT5S", 0.0 }, { "PT5", 0.0 }, { "PTS", 0.0 }, { "PT1.2.3S", 0.0 }, { "P1TD", 0.0 },
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (DashManifestParser::parseIsoDuration (c.text), c.seconds) << c.text;
}

TEST (DashLiveTiming, UpdatePeriodAndPresentationDelayComeFromTheMpd)
{
    auto p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" duration=\"2\"/>",
                                        "type=\"dynamic\" minimumUpdatePeriod=\"PT1M2.5S\" suggestedPresentationDelay=\"PT6S\""));
    ASSERT_TRUE (p.ok);
    EXPECT_DOUBLE_EQ (p.info.minimumUpdatePeriod, 62.5);
    EXPECT_DOUBLE_EQ (p.info.suggestedPresentationDelay, 6.0);

    p = parse (withRepresentation ("<SegmentTemplate media=\"s$Number$\" duration=\"2\"/>", "type=\"dynamic\" minimumUpdatePeriod=\"soon\""));
    ASSERT_TRUE (p.ok);
    EXPECT_DOUBLE_EQ (p.info.minimumUpdatePeriod, 0.0);
    EXPECT_DOUBLE_EQ (p.info.suggestedPresentationDelay, 0.0);
}

//==============================================================================
TEST (DashSegmentIds, NumbersForTemplatesAndListsTimesForTimelines)
{
    struct Case { juce::String xml; std::vector<int64_t> expected; };
    const Case cases[] = {
        { withRepresentation ("<SegmentTemplate media=\"s$Number$\" startNumber=\"7\" duration=\"4\"/>", "mediaPresentationDuration=\"PT12S\""),
          { 7, 8, 9 } },
        { withRepresentation ("<SegmentTemplate media=\"s$Number$\" startNumber=\"1\" duration=\"2\"/>",
                              "type=\"dynamic\" availabilityStartTime=\"" + isoTime (fixedNowMs - 100000) + "\""),
          { 48, 49, 50, 51, 52, 53 } },
        { withRepresentation (timelineTemplate ("s$Number$", 5, "<S t=\"90000\" d=\"3000\" r=\"1\"/><S d=\"1000\"/>")),
          { 90000, 93000, 96000 } },
        // A list counts from its startNumber, empty entries included.
        { withRepresentation ("<SegmentList startNumber=\"5\"><SegmentURL media=\"a\"/><SegmentURL media=\"b\"/><SegmentURL/>"
                              "<SegmentURL media=\"d\"/></SegmentList>"),
          { 5, 6, 8 } },
        { withRepresentation ("<SegmentList><SegmentURL media=\"a\"/><SegmentURL media=\"b\"/></SegmentList>"), { 1, 2 } },
        { withRepresentation ("<BaseURL>track.mp4</BaseURL>"), { 1 } },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (c.xml);
        ASSERT_TRUE (p.ok) << c.xml;
        EXPECT_EQ (p.info.segmentIds, c.expected) << c.xml;
        EXPECT_EQ (p.info.segmentIds.size(), p.info.segmentUrls.size());
    }
}

//==============================================================================
TEST (DashManifestSize, AMultiMegabyteDvrTimelineParses)
{
    // About 4 MiB: 120000 explicit entries of 2 s at 48 kHz, the shape of a long DVR window.
    juce::MemoryOutputStream entries;
    int64_t t = 81000000000000;
    for (int k = 0; k < 120000; ++k, t += 96000)
        entries << "<S t=\"" << juce::String (t) << "\" d=\"96000\"/>\n";
    const auto timeline = entries.toString();
    ASSERT_GT (timeline.getNumBytesAsUTF8(), (size_t) (3 << 20));

    for (const auto* type : { "static", "dynamic" })
    {
        const auto p = parse (withRepresentation ("<SegmentTemplate timescale=\"48000\" media=\"$Time$.m4s\"><SegmentTimeline>" + timeline
                                                  + "</SegmentTimeline></SegmentTemplate>", "type=\"" + juce::String (type) + "\""));
        ASSERT_TRUE (p.ok) << p.failure;
        const bool live = juce::String (type) == "dynamic";
        EXPECT_EQ (p.info.segmentUrls.size(), live ? 3u : 120000u);
        EXPECT_EQ (p.last(), "http://media.test/x/" + juce::String (t - 96000) + ".m4s");
    }
}

TEST (DashManifestSize, HostileDocumentsAreRefusedOrReadWithoutHarm)
{
    const auto started = std::chrono::steady_clock::now();
    const auto audio = withRepresentation ("<SegmentTemplate media=\"s$Number$\" duration=\"1\"/>", "mediaPresentationDuration=\"PT2S\"");

    struct Case { juce::String text; const char* failure; };
    const Case cases[] = {
        // Entities that expand to gigabytes, declared in a DTD.
        { "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
          "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
          "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
          "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
          "<!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]><MPD>&lol9;</MPD>", "MPD XML parse error" },
        // A DTD nested a million groups deep, and elements nested as deep.
        { "<!DOCTYPE MPD [" + juce::String::repeatedString ("<!x ", 1000000) + "<MPD/>", "MPD XML parse error" },
        { juce::String::repeatedString ("<a>", 1000000) + juce::String::repeatedString ("</a>", 1000000), "MPD XML parse error" },
        // Undeclared entities stay text.
        { audio.replace ("<Period>", "<Period>&lol9;&#x41;"), "" },
        // A hundred thousand attributes on one element.
        { audio.replace ("<AdaptationSet ", "<AdaptationSet " + [] {
              juce::MemoryOutputStream attributes;
              for (int k = 0; k < 100000; ++k)
                  attributes << "a" << k << "=\"" << k << "\" ";
              return attributes.toString(); }()), "" },
        // One attribute repeated a hundred thousand times: the first counts.
        { audio.replace ("<AdaptationSet ", "<AdaptationSet " + juce::String::repeatedString ("mimeType=\"video/mp4\" ", 100000)), "No audio in MPD" },
        // 30 MiB of bare elements would need a gigabyte of tree.
        { "<MPD>" + juce::String::repeatedString ("<S/>", (30 << 20) / 4) + "</MPD>", "MPD XML parse error" },
        // Beyond the text bound.
        { "<MPD>" + juce::String::repeatedString (" ", (int) DashManifestParser::maxManifestBytes) + "</MPD>", "MPD XML parse error" },
    };

    for (const auto& c : cases)
    {
        const auto p = parse (c.text);
        EXPECT_EQ (p.failure, juce::String (c.failure)) << c.text.substring (0, 80);
        EXPECT_EQ (p.ok, juce::String (c.failure).isEmpty());
    }

    EXPECT_LT (std::chrono::steady_clock::now() - started, quickly());
}

TEST (DashBreakEvents, Scte35EventsWithADurationAreBreaksOnTheAudiosTimeline)
{
    const auto withEvents = [] (const juce::String& streams)
    {
        return "<MPD type=\"static\"><Period>" + streams
             + "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\">"
               "<SegmentTemplate media=\"s$Number$.m4s\" duration=\"2\" timescale=\"1\" presentationTimeOffset=\"0\"/>"
               "</Representation></AdaptationSet></Period></MPD>";
    };

    const auto p = parse (withEvents (
        "<EventStream schemeIdUri=\"urn:scte:scte35:2014:xml+bin\" timescale=\"90000\" presentationTimeOffset=\"900000\">"
        "<Event presentationTime=\"1800000\" duration=\"2700000\" id=\"7\"><Signal><Binary>/DAlAAAA</Binary></Signal></Event>"
        "<Event presentationTime=\"3600000\" id=\"8\"/>"                      // no duration: no break
        "<Event presentationTime=\"4500000\" duration=\"450000\"/>"
        "</EventStream>"
        "<EventStream schemeIdUri=\"urn:example:other\" timescale=\"1\"><Event presentationTime=\"1\" duration=\"1\"/></EventStream>"
        "<EventStream schemeIdUri=\"urn:scte:scte35:2013:xml\" timescale=\"0\"><Event presentationTime=\"1\" duration=\"1\"/></EventStream>"));
    ASSERT_TRUE (p.ok) << p.failure;
    ASSERT_EQ (p.info.breakEvents.size(), 2u);
    EXPECT_EQ (p.info.breakEvents[0].id, "7");
    EXPECT_DOUBLE_EQ (p.info.breakEvents[0].startSeconds, 10.0);
    EXPECT_DOUBLE_EQ (p.info.breakEvents[0].durationSeconds, 30.0);
    EXPECT_EQ (p.info.breakEvents[1].id, "");
    EXPECT_DOUBLE_EQ (p.info.breakEvents[1].startSeconds, 40.0);
    EXPECT_DOUBLE_EQ (p.info.breakEvents[1].durationSeconds, 5.0);

    // The audio's media time starts where the template's offset says the period does.
    const auto shifted = parse (juce::String (withEvents ("<EventStream schemeIdUri=\"urn:scte:scte35:2013:xml\">"
                                                          "<Event presentationTime=\"3\" duration=\"2\"/></EventStream>"))
                                    .replace ("presentationTimeOffset=\"0\"", "presentationTimeOffset=\"100\""));
    ASSERT_EQ (shifted.info.breakEvents.size(), 1u);
    EXPECT_DOUBLE_EQ (shifted.info.breakEvents[0].startSeconds, 103.0);
}
