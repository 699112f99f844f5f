#pragma once

// Faults injected into the sandbox's answers through its admin requests: for a path (and
// optionally a method), wait first, then drop the connection, answer with a given status
// line, headers and body (any bytes), or go on as usual. For the next few requests or for
// every request.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvantis::sandbox {

struct Fault {
    std::string Path;
    std::string Method;  // upper case; empty for every method
    // The matching requests it still answers; none: every one until cleared.
    std::optional<std::size_t> Count = 1;
    std::chrono::milliseconds Delay{0};
    // With a status: the answer goes out one byte at a time, this long apart.
    std::chrono::milliseconds Drip{0};
    bool Drop = false;
    std::optional<int> Status;  // no status and no drop: the request is handled as usual
    std::string Reason;
    std::string HttpVersion = "HTTP/1.1";
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // With a status or a drop: the request is still carried out, once this many further
    // marketplace requests have been answered (a slow request that a gateway gave up on).
    std::optional<std::size_t> ApplyAfterRequests;

    nlohmann::json ToJson() const;
};

// Reads a fault from its admin request body (members in the sandbox's README);
// raises BadRequest naming the member that is wrong.
Fault ParseFault(const nlohmann::json& body);

// The standard reason phrase of a status code, "Unknown" for codes it does not know.
std::string StandardReasonPhrase(int status);

// The pending faults, first added first matched. Safe to use from several threads.
class FaultList {
public:
    void Add(Fault fault);
    // The first fault for this request; a fault is removed as it answers the last of its count.
    std::optional<Fault> Take(const std::string& method, const std::string& path);
    void Clear();
    std::size_t Count() const;
    nlohmann::json ToJson() const;

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

}  // namespace korvantis::sandbox
