#pragma once

// A real reverse proxy with a rate limit, started on loopback in front of the sandbox for the
// benchmarks: nginx's limit_req (a token bucket, refusals answered at once) or HAProxy's
// stick-table limit on http_req_rate (a sliding window in which refused requests count too).
// Its configuration, logs and pid file lie in the benchmark's folder; it runs in the
// foreground as a child of the benchmark and is stopped when released.

#include "platform/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvantis::bench {

enum class ProxyKind { Nginx, HaProxy };

// "nginx" or "haproxy"; raises a UsageError for anything else.
ProxyKind ParseProxyKind(const std::string& text);
const char* ProxyName(ProxyKind kind);

struct ProxyLimit {
    ProxyKind Kind = ProxyKind::Nginx;
    // Requests a second.
    std::int64_t Rate = 1;
    // nginx only: the requests beyond the rate let through at once (limit_req burst, nodelay).
    std::int64_t Burst = 0;
    // Whole seconds for a Retry-After header on each refusal; none: no such header.
    std::optional<std::int64_t> RetryAfter;

    // "nginx limit_req 1 r/s, burst 5 nodelay, Retry-After: 60".
    std::string Description() const;
};

class BenchProxy {
public:
    // Writes the configuration into the folder and starts the proxy on a free loopback port in
    // front of the backend ("http://127.0.0.1:<port>"); returns once it takes connections.
    BenchProxy(const ProxyLimit& limit, const std::string& backendUrl, const std::filesystem::path& folder);
    ~BenchProxy();
    BenchProxy(const BenchProxy&) = delete;
    BenchProxy& operator=(const BenchProxy&) = delete;

    // "http://127.0.0.1:<port>".
    const std::string& BaseUrl() const { return baseUrl_; }

private:
    std::optional<ChildProcess> process_;
    std::string baseUrl_;
};

}  // namespace korvantis::bench
