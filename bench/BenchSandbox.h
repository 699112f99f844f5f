#pragma once

// The servers the benchmarks start on loopback (the sandbox marketplace, the price receiver)
// and the sandbox's admin requests.

#include "platform/ChildProcess.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvantis::bench {

// A server program started on a free loopback port, which it prints as its first line of
// standard output once it takes connections; stopped (SIGTERM) when released.
class LoopbackServer {
public:
    explicit LoopbackServer(ChildProcessSettings settings);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:<port>".
    const std::string& BaseUrl() const { return baseUrl_; }
    pid_t Pid() const { return process_.Pid(); }

private:
    ChildProcess process_;
    std::string baseUrl_;
};

// The sandbox with this MC code and token, its standard error written to the log file; the
// extra arguments follow its own (such as a rate limit: "--rate-limit", "50").
class BenchSandbox : public LoopbackServer {
public:
    BenchSandbox(const std::filesystem::path& program, const std::string& mcCode, const std::string& authToken,
                 const std::filesystem::path& logFile, const std::vector<std::string>& extraArguments = {});
};

// Sends an admin request (/sandbox/...) with the body (none for GET) and gives the answer's
// body; raises unless the answer is 200.
std::string SandboxAdmin(const std::string& baseUrl, const std::string& method, const std::string& path,
                         const std::string& body = "{}");

}  // namespace korvantis::bench
