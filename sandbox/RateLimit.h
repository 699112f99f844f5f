#pragma once

// A rate limit in front of the marketplace, as a reverse proxy's limit gives it: a token
// bucket of `Rate` requests a second that holds at most `Burst` tokens and is full when
// the limit is set (nginx's limit_req), or a sliding window of `Window` seconds that lets
// `Rate` × `Window` requests through and counts the refused ones too (HAProxy's
// http_req_rate). A marketplace request beyond the limit is refused with 429.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace korvantis::sandbox {

struct RateLimitSettings {
    double Rate = 1;  // requests a second, above 0
    std::int64_t Burst = 1;  // at least 1; not used with a window
    // Seconds of a sliding window, above 0; none: a token bucket.
    std::optional<double> Window;
    // Whole seconds for the Retry-After header of a refusal; none: no such header.
    std::optional<std::int64_t> RetryAfter;

    nlohmann::json ToJson() const;
    // The message of a refusal: "rate limit: 0.5 requests a second, burst 1", or
    // "rate limit: 5 requests a second, sliding window of 1 s".
    std::string RefusalMessage() const;
    // With a window: the requests it lets through, Rate × Window rounded down, at least 1.
    std::int64_t WindowRequests() const;
};

// The most requests one sliding window may let through: the window keeps that many times.
constexpr std::int64_t kLargestWindowRequests = 100000;

// The burst when none is given: the rate rounded up, at least 1.
std::int64_t DefaultBurst(double rate);

// Reads a rate limit from its admin request body (members in the sandbox's README);
// raises BadRequest naming the member that is wrong.
RateLimitSettings ParseRateLimit(const nlohmann::json& body);

// The limit in force, if any, with its bucket, and the count of requests it refused.
// Safe to use from several threads.
class RateLimit {
public:
    // Puts this limit in force in place of any other, its bucket full.
    void Set(const RateLimitSettings& settings);
    // Removes the limit; the count of refused requests stays.
    void Clear();
    // Removes the limit and forgets the refused requests.
    void Reset();
    // Takes a token for one marketplace request: nothing when the request may go on, or the
    // limit that refuses it (counted as refused).
    std::optional<RateLimitSettings> Take();

    // The limit in force, null without one.
    nlohmann::json ToJson() const;
    std::size_t RefusedCount() const;

private:
    using Clock = std::chrono::steady_clock;

    // Adds the tokens earned since the last refill, up to the burst; called with the mutex held.
    void Refill(Clock::time_point now);
    // Counts a request in the sliding window; true when the window lets it through. Called
    // with the mutex held.
    bool PassesWindow(Clock::time_point now);

    mutable std::mutex mutex_;
    std::optional<RateLimitSettings> settings_;
    double tokens_ = 0;
    Clock::time_point lastRefill_;
    // With a window: when the latest requests came, refused ones too, at most one more than
    // the window lets through (all it takes to tell whether the next one passes).
    std::deque<Clock::time_point> windowStarts_;
    std::size_t refused_ = 0;
};

}  // namespace korvantis::sandbox
