// The test server's cut bodies, read byte for byte off the socket: a client must see the full
// length announced and the transfer end short of it, on the chosen paths only.
#include "tests/support/LocalHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace halvarin::test;

namespace
{
    /** The whole answer to a GET, up to the server's close; empty when none came within 5 s. */
    std::string rawGet (int port, const std::string& path)
    {
        const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        std::string answer;
        if (::connect (s, (sockaddr*) &address, sizeof (address)) == 0)
        {
            const auto request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send (s, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size())
            {
                char buffer[4096];
                for (pollfd p { s, POLLIN, 0 }; ::poll (&p, 1, 5000) > 0;)
                {
                    const auto n = ::recv (s, buffer, sizeof (buffer), 0);
                    if (n <= 0)
                        break;
                    answer.append (buffer, (size_t) n);
                }
            }
        }
        ::close (s);
        return answer;
    }

    std::string bodyOf (const std::string& answer)
    {
        const auto end = answer.find ("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr (end + 4);
    }
}

TEST (LocalHttpServer, CutsTheBodiesOfTheChosenPathsAfterTheirFullLengthIsAnnounced)
{
    TempDir root ("cut_bodies");
    LocalHttpServer server (root.getFile());
    ASSERT_TRUE (server.isRunning());
    const std::string segment (1000, 's'), playlist (300, 'p');
    server.setBody ("live/segments/a.ts", segment);
    server.setBody ("live/index.m3u8", playlist);

    server.cutBodiesOfPathsContaining ("/segments/", 100);
    const auto cut = rawGet (server.getPort(), "/live/segments/a.ts");
    EXPECT_NE (cut.find ("Content-Length: 1000\r\n"), std::string::npos) << cut.substr (0, 200);
    EXPECT_EQ (bodyOf (cut), segment.substr (0, 100));
    EXPECT_EQ (bodyOf (rawGet (server.getPort(), "/live/index.m3u8")), playlist) << "a path without the text was cut";

    server.cutBodiesOfPathsContaining ({}, 0);
    EXPECT_EQ (bodyOf (rawGet (server.getPort(), "/live/index.m3u8")), "") << "an empty text cuts every path";

    server.cutBodiesOfPathsContaining ({}, -1);
    EXPECT_EQ (bodyOf (rawGet (server.getPort(), "/live/segments/a.ts")), segment);
}
