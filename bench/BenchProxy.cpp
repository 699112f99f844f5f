/*
 * Puts a rate-limiting nginx or HAProxy between a benchmark and its backend. The constructor picks
 * a port, writes the configuration for the chosen kind, starts the program as a child and polls
 * the port until it accepts a connection; only then is the base URL set. Configuration, output and
 * error files share the caller's folder, which must exist beforehand and outlast the proxy. The
 * destructor stops the child.
 */
#include "bench/BenchProxy.h"

#include "bench/BenchCommandLine.h"
#include "bench/BenchProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace korvantis::bench {

namespace {

using namespace std::chrono_literals;

// A safeguard against a proxy that never starts or never stops, not a measure of speed.
constexpr auto kStartLimit = 15s;
// Given to Stop both after a failed start and on release.
constexpr auto kStopLimit = 15s;

// The body of a refusal, as the sandbox's own limit words it.
constexpr const char* kRefusalBody = R"({"result":"error","message":"rate limited by the proxy"})";

// A loopback port free now: the system's choice for a socket bound to port 0.
int FreeLoopbackPort()
{
    // The socket only finds a port number: it is closed again so that the proxy can bind that port
    // itself.
    const int socketHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socketHandle < 0) {
        throw std::runtime_error("no socket for a free port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The outcome is kept in a variable so that the socket is closed before any exception.
    // getsockname overwrites the address, whose port was 0, with the port the system chose.
    const bool bound = ::bind(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(socketHandle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(socketHandle);
    if (!bound) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

// Each try uses a new socket, since one whose connect failed cannot be relied on for another. The
// connection is closed without sending a request. Having no socket counts as "not yet", which
// leaves the decision to the caller's deadline.
bool TakesConnections(int port)
{
    const int socketHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socketHandle < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socketHandle);
    return connected;
}

// "127.0.0.1:<port>" of "http://127.0.0.1:<port>".
std::string HostAndPort(const std::string& url)
{
    // Both configurations need the bare address: nginx's adds the scheme again in proxy_pass, and
    // HAProxy's server line takes none. Whatever follows the scheme is kept, so the URL should end
    // after the port.
    const std::string scheme = "http://";
    if (!url.starts_with(scheme)) {
        throw std::runtime_error("the backend " + url + " is not an http:// URL");
    }
    return url.substr(scheme.size());
}

void WriteFile(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << text;
    // Flushing before the check brings out errors of buffered writes, which the stream's
    // destructor would swallow. A file that could not be opened fails here too.
    if (!stream.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string NginxConfig(const ProxyLimit& limit, const std::string& backend, int port,
                        const std::filesystem::path& folder)
{
    const std::string dir = folder.string();
    // "daemon off" keeps nginx as the child that was started, so it can be watched and stopped.
    // The limit is keyed by client address, so all requests from one loopback address share one
    // bucket. Without limit_req_status nginx would refuse with 503 instead of 429.
    std::string config = "daemon off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                         "/nginx-error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
                         "    access_log " + dir + "/nginx-access.log;\n"
                         "    client_body_temp_path " + dir + "/nginx-body;\n"
                         "    proxy_temp_path " + dir + "/nginx-proxy;\n"
                         // Whole parts and answers in memory: the workers need no temporary files.
                         "    client_max_body_size 64m;\n    client_body_buffer_size 4m;\n    proxy_buffering off;\n"
                         "    limit_req_zone $binary_remote_addr zone=exchange:1m rate=" + std::to_string(limit.Rate) +
                         "r/s;\n    limit_req_status 429;\n    server {\n"
                         "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
                         // Or nginx drops the auth_token header.
                         "        underscores_in_headers on;\n"
                         "        location / {\n            limit_req zone=exchange";
    // With Rate 1 and Burst 5, ten requests arriving together see six passed and four refused: one
    // for the rate and five for the burst. "nodelay" forwards those five at once instead of
    // spacing them out. Without a burst, a request that comes less than 1/Rate seconds after the
    // last one passed is refused.
    if (limit.Burst > 0) {
        config += " burst=" + std::to_string(limit.Burst) + " nodelay";
    }
    // The empty Connection header replaces the "close" that nginx would otherwise send to the
    // backend.
    config += ";\n            proxy_pass http://" + backend + ";\n            proxy_http_version 1.1;\n"
              "            proxy_set_header Connection \"\";\n";
    // The refusal goes through a named location because the header must be on refusals only. The
    // "=" lets that location decide the status of the answer.
    if (limit.RetryAfter) {
        config += "            error_page 429 = @refused;\n";
    }
    config += "        }\n";
    if (limit.RetryAfter) {
        // "always" is needed because nginx otherwise leaves add_header out of a 429 answer. The
        // body stands in single quotes, so it must not contain one itself.
        config += "        location @refused {\n            default_type application/json;\n"
                  "            add_header Retry-After " + std::to_string(*limit.RetryAfter) + " always;\n"
                  "            return 429 '" + std::string(kRefusalBody) + "';\n        }\n";
    }
    config += "    }\n}\n";
    return config;
}

std::string HaProxyConfig(const ProxyLimit& limit, const std::string& backend, int port)
{
    // The rule is put together in parts because the optional header has to stand before the "if"
    // condition, which is added below. Burst plays no part for this kind.
    std::string refusal = "    http-request return status 429 content-type application/json string '" +
                          std::string(kRefusalBody) + "'";
    if (limit.RetryAfter) {
        refusal += " hdr Retry-After " + std::to_string(*limit.RetryAfter);
    }
    // The track-sc0 line must come before the refusal, which reads the counter it tracks. The
    // comparison is "greater than": with Rate 5, a reading of 5 still passes and 6 is refused.
    return "global\n    maxconn 256\n    h1-accept-payload-with-any-method\n"
           "defaults\n    mode http\n    timeout connect 5s\n    timeout client 120s\n    timeout server 120s\n"
           "    timeout http-keep-alive 30s\n"
           "frontend exchange\n    bind 127.0.0.1:" + std::to_string(port) + "\n"
           // Every request counts in the window, the refused ones too.
           "    stick-table type ip size 1k expire 60s store http_req_rate(1s)\n"
           "    http-request track-sc0 src\n" +
           refusal + " if { sc_http_req_rate(0) gt " + std::to_string(limit.Rate) + " }\n"
           "    default_backend marketplace\n"
           "backend marketplace\n    server sandbox " + backend + "\n";
}

}  // namespace

ProxyKind ParseProxyKind(const std::string& text)
{
    if (text == "nginx") {
        return ProxyKind::Nginx;
    }
    if (text == "haproxy") {
        return ProxyKind::HaProxy;
    }
    throw UsageError("--proxy: expected nginx or haproxy, got \"" + text + "\"");
}

// Also used to name the child's output and error files, so the two kinds do not share them.
const char* ProxyName(ProxyKind kind)
{
    return kind == ProxyKind::Nginx ? "nginx" : "haproxy";
}

std::string ProxyLimit::Description() const
{
    std::string text = Kind == ProxyKind::Nginx
                           ? "nginx limit_req " + std::to_string(Rate) + " r/s" +
                                 (Burst > 0 ? ", burst " + std::to_string(Burst) + " nodelay" : std::string())
                           : "haproxy http_req_rate(1s) above " + std::to_string(Rate) + " refused, refusals counted";
    // The test is for presence, not for the value: a Retry-After of 0 is still printed as
    // "Retry-After: 0".
    return text + (RetryAfter ? ", Retry-After: " + std::to_string(*RetryAfter) : ", no Retry-After");
}

BenchProxy::BenchProxy(const ProxyLimit& limit, const std::string& backendUrl, const std::filesystem::path& folder)
{
    const int port = FreeLoopbackPort();
    const std::string backend = HostAndPort(backendUrl);
    std::vector<std::string> command;
    if (limit.Kind == ProxyKind::Nginx) {
        const std::filesystem::path config = folder / "nginx.conf";
        // The configuration must be complete on disk before the child starts, as the program reads
        // it at its start.
        WriteFile(config, NginxConfig(limit, backend, port, folder));
        // -e: the error log before the configuration is read, or nginx opens /var/log/nginx's.
        command = {"nginx", "-p", folder.string() + "/", "-c", config.string(), "-e",
                   (folder / "nginx-error.log").string()};
    } else {
        const std::filesystem::path config = folder / "haproxy.cfg";
        WriteFile(config, HaProxyConfig(limit, backend, port));
        // The master process in the foreground, its pid file in the folder.
        command = {"haproxy", "-W", "-db", "-f", config.string(), "-p", (folder / "haproxy.pid").string()};
    }
    // EndsWithThisProcess is set because the destructor does not run when the benchmark itself is
    // killed.
    process_.emplace(ChildProcessSettings{.Command = command,
                                          .Input = ChildInput::Nothing,
                                          .Output = ChildOutput::File,
                                          .OutputFile = folder / (std::string(ProxyName(limit.Kind)) + ".out"),
                                          .ErrorFile = folder / (std::string(ProxyName(limit.Kind)) + ".err"),
                                          .EndsWithThisProcess = true});
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!TakesConnections(port)) {
        // Checking for an ended child reports a rejected configuration at once instead of after
        // the full start limit.
        if (process_->Ended() || std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run for an object whose constructor throws, so the child is
            // stopped here.
            process_->Stop(SIGTERM, kStopLimit);
            throw std::runtime_error(std::string(ProxyName(limit.Kind)) + " did not start: " +
                                     ReadWholeFile(folder / (std::string(ProxyName(limit.Kind)) + ".err")));
        }
        // The pause keeps the wait from using up a processor, at the price of noticing the start
        // up to about 20 ms late.
        std::this_thread::sleep_for(20ms);
    }
    baseUrl_ = "http://127.0.0.1:" + std::to_string(port);
}

// The proxy still uses its folder until this is done, so a temporary folder should be declared
// before the proxy and thus released after it.
BenchProxy::~BenchProxy()
{
    if (process_) {
        process_->Stop(SIGTERM, kStopLimit);
    }
}

}  // namespace korvantis::bench
