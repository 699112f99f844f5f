#pragma once

// A marketplace request written by hand on a loopback connection of its own, and the answer
// read as it came: for what HttpAnswer does not keep, the headers of the answer.

#include "tests/support/Sandbox.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvantis::testing {

struct RawAnswer {
    int StatusCode = 0;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The value of the first header with this name (any case), if any.
    std::optional<std::string> Header(const std::string& name) const;
};

// Sends the request with the sandbox's accepted MC code and auth token and a Content-Length,
// on a request line of this HTTP version, asking it to close the connection after the answer,
// and reads until it does. Raises std::runtime_error when no answer comes.
RawAnswer SendRawRequest(const SandboxProcess& sandbox, const std::string& method, const std::string& path,
                         const std::string& body = "", const std::string& httpVersion = "HTTP/1.1");

}  // namespace korvantis::testing
