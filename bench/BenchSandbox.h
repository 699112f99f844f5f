#pragma once

// The sandbox marketplace as the benchmarks start and drive it.

#include "platform/ChildProcess.h"

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace korvantis::bench {

// A sandbox started on a free loopback port with this MC code and token, its standard error
// written to the log file; stopped (SIGTERM) when released.
class BenchSandbox {
public:
    BenchSandbox(const std::filesystem::path& program, const std::string& mcCode, const std::string& authToken,
                 const std::filesystem::path& logFile);
    ~BenchSandbox();
    BenchSandbox(const BenchSandbox&) = delete;
    BenchSandbox& operator=(const BenchSandbox&) = delete;

    // "http://127.0.0.1:<port>".
    const std::string& BaseUrl() const { return baseUrl_; }
    pid_t Pid() const { return process_.Pid(); }

private:
    ChildProcess process_;
    std::string baseUrl_;
};

// Sends an admin request (/sandbox/...) with the body (none for GET) and gives the answer's
// body; raises unless the answer is 200.
std::string SandboxAdmin(const std::string& baseUrl, const std::string& method, const std::string& path,
                         const std::string& body = "{}");

}  // namespace korvantis::bench
