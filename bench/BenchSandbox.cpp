/*
 * Runs a server as a child process and talks to it over loopback. The constructor waits for the
 * port on the child's first output line and builds the base URL from it, so a finished object has
 * an address that requests can use. Admin requests take that URL as plain text and need no server
 * object, only a server that is still running.
 */
#include "bench/BenchSandbox.h"

#include "platform/HttpClient.h"

#include <signal.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvantis::bench {

LoopbackServer::LoopbackServer(ChildProcessSettings settings) : process_(std::move(settings))
{
    // The child's standard output must be a pipe for this read. If it ends without a line, the
    // throw skips this class's destructor, as the object was never completed; only its members are
    // destroyed.
    const std::optional<std::string> port = process_.ReadLine();
    if (!port) {
        throw std::runtime_error(process_.Program() + " ended its output without the expected line");
    }
    baseUrl_ = "http://127.0.0.1:" + *port;
}

LoopbackServer::~LoopbackServer()
{
    process_.Stop(SIGTERM, std::chrono::seconds(10));
}

namespace {

std::vector<std::string> SandboxCommand(const std::filesystem::path& program, const std::string& mcCode,
                                        const std::string& authToken, const std::vector<std::string>& extraArguments)
{
    // Port 0 lets the system pick a free port, so several sandboxes can run side by side.
    std::vector<std::string> command{program.string(), "--port", "0", "--mc", mcCode, "--token", authToken};
    command.insert(command.end(), extraArguments.begin(), extraArguments.end());
    return command;
}

}  // namespace

BenchSandbox::BenchSandbox(const std::filesystem::path& program, const std::string& mcCode,
                           const std::string& authToken, const std::filesystem::path& logFile,
                           const std::vector<std::string>& extraArguments)
    : LoopbackServer({.Command = SandboxCommand(program, mcCode, authToken, extraArguments),
                      .Output = ChildOutput::Pipe,
                      .ErrorFile = logFile})
{
}

std::string SandboxAdmin(const std::string& baseUrl, const std::string& method, const std::string& path,
                         const std::string& body)
{
    HttpRequest request;
    request.Method = method;
    request.Url = baseUrl + path;
    // A GET drops the body, including the default "{}".
    request.Body = method == "GET" ? std::string_view() : std::string_view(body);
    request.ReadTimeout = std::chrono::seconds(600);
    // The state of a sandbox holding a million prices is hundreds of megabytes.
    request.LargestAnswer = std::numeric_limits<std::size_t>::max();
    HttpAnswer answer = SendHttpRequest(request);
    if (!answer.Received || answer.StatusCode != 200) {
        // Without an answer there is no status, so the transport's error is shown; otherwise the
        // status and at most 300 bytes of the body, which may be huge.
        throw std::runtime_error("The sandbox's " + method + " " + path + " failed: " +
                                 (answer.Received ? std::to_string(answer.StatusCode) + " " + answer.Body.substr(0, 300)
                                                  : answer.Error));
    }
    return answer.Body;
}

}  // namespace korvantis::bench
