// A real HTTP server on 127.0.0.1 for the update check: Python's http.server on
// an ephemeral port, answering each path with a fixed response.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "MediaTools.h"

namespace langtest {

struct Response
{
    Response() = default;
    Response(int status_, std::string body_, std::string length_ = "auto", bool silent_ = false)
        : status(status_), body(std::move(body_)), length(std::move(length_)), silent(silent_)
    {
    }

    int status = 200;
    std::string body;
    // "auto": the body's length; "none": no Content-Length; otherwise sent as given.
    std::string length = "auto";
    bool silent = false; // accepts the request and never answers
    std::string raw;      // when set: sent as it is instead of an answer, then the connection closes
    bool trickle = false; // the answer goes out one byte a second
};

class VersionServer
{
public:
    explicit VersionServer(const std::map<std::string, Response>& responses);
    ~VersionServer();
    VersionServer(const VersionServer&) = delete;
    VersionServer& operator=(const VersionServer&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    std::string Host() const;                  // "127.0.0.1:<port>"
    std::vector<std::string> Requests() const; // paths asked for so far, in order

private:
    media::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int UnusedPort();

} // namespace langtest
