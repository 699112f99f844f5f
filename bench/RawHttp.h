#pragma once

// libcurl used bare, without our HTTP layer: the floor against which the upload's POSTs
// are measured.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvantis::bench {

struct RawPostResult {
    std::size_t Requests = 0;
    std::uint64_t Bytes = 0;
    // Connections libcurl had to open; 1 when the one connection was kept throughout.
    long Connections = 0;
    // The time spent in the transfers alone; reading the files is not counted.
    double Seconds = 0;
    double CpuSeconds = 0;
    double SystemSeconds = 0;
};

// POSTs each file's bytes to the URL as "application/json" with the auth_token header, one
// after another on one reused handle: HTTP/1.1 with the connection kept, or, with
// connectionPerRequest, HTTP/1.0 on a new connection for every request as the upload does.
// Raises when an answer is not status 200 with "result":"ok" in its body.
RawPostResult PostFilesRaw(const std::string& url, const std::string& authToken,
                           const std::vector<std::filesystem::path>& files, bool connectionPerRequest = false);

}  // namespace korvantis::bench
