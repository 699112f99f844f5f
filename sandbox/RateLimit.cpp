/*
 * Reads a rate limit from JSON and decides for each request whether it passes. ParseRateLimit
 * gives the checked settings, Set puts them in force, and Take is then called once per request,
 * returning nothing when it passes and the settings when it is refused. With a window, Take looks
 * at the times of recent requests; without one, it draws from a bucket of tokens that refills at
 * the rate. Take holds the mutex while it calls PassesWindow and Refill, which do not lock and
 * rely on settings_ being set.
 */
#include "sandbox/RateLimit.h"

#include "sandbox/BodyChecks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace korvantis::sandbox {

namespace {

using nlohmann::json;

// The shortest text that reads back as this number: "20", "0.5".
std::string NumberText(double number)
{
    // The shortest form of a double takes at most 24 characters, so the buffer always suffices.
    std::array<char, 32> text{};
    char* end = std::to_chars(text.data(), text.data() + text.size(), number).ptr;
    return std::string(text.data(), end);
}

double ParseRate(const json& body)
{
    auto rate = body.find("rate");
    if (rate == body.end() || !rate->is_number() || !std::isfinite(rate->get<double>()) || rate->get<double>() <= 0) {
        throw BadRequest("rate: expected a number of requests a second above 0, such as 20 or 0.5");
    }
    return rate->get<double>();
}

std::optional<double> ParseWindow(const json& body, double rate)
{
    auto window = body.find("window");
    if (window == body.end()) {
        return std::nullopt;
    }
    if (!window->is_number() || !std::isfinite(window->get<double>()) || window->get<double>() <= 0) {
        throw BadRequest("window: expected a number of seconds above 0, such as 1 or 0.5");
    }
    // Bounds the product before WindowRequests casts it to an integer. A product that overflows to
    // infinity is refused here too.
    if (rate * window->get<double>() > static_cast<double>(kLargestWindowRequests)) {
        throw BadRequest("window: expected rate x window to be at most " + std::to_string(kLargestWindowRequests) +
                         " requests, got " + NumberText(rate * window->get<double>()));
    }
    if (body.contains("burst")) {
        throw BadRequest("burst: not used with a sliding window, which lets rate x window requests through");
    }
    return window->get<double>();
}

// An optional whole-number member of at least `least`.
std::optional<std::int64_t> ParseWholeNumber(const json& body, const char* name, std::int64_t least, const char* unit)
{
    auto found = body.find(name);
    if (found == body.end()) {
        return std::nullopt;
    }
    // An integer beyond the signed range reads back negative, and is refused as such.
    if (!found->is_number_integer() || found->get<std::int64_t>() < least) {
        throw BadRequest(std::string(name) + ": expected a whole number of " + unit + ", at least " +
                         std::to_string(least));
    }
    return found->get<std::int64_t>();
}

}  // namespace

json RateLimitSettings::ToJson() const
{
    // A missing retry_after is shown as null, while of window and burst only the one in force
    // appears.
    json shown = {{"rate", Rate}, {"retry_after", RetryAfter ? json(*RetryAfter) : json(nullptr)}};
    if (Window) {
        shown["window"] = *Window;
    } else {
        shown["burst"] = Burst;
    }
    return shown;
}

std::string RateLimitSettings::RefusalMessage() const
{
    if (Window) {
        return "rate limit: " + NumberText(Rate) + " requests a second, sliding window of " + NumberText(*Window) +
               " s";
    }
    return "rate limit: " + NumberText(Rate) + " requests a second, burst " + std::to_string(Burst);
}

std::int64_t RateLimitSettings::WindowRequests() const
{
    // Rounds down but never below 1, so a slow rate still lets something through: 2.5 a second
    // over 2 s allows 5 requests, 0.5 a second over 1 s allows 1.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(Rate * Window.value_or(1))));
}

std::int64_t DefaultBurst(double rate)
{
    // Held well inside the integer range, far beyond any burst of use.
    constexpr double LargestBurst = 1e15;
    // Rounds up: a rate of 20 gives 20, 2.5 gives 3 and 0.5 gives 1. A burst below 1 would refuse
    // everything, as Take needs a whole token.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(std::min(rate, LargestBurst))));
}

RateLimitSettings ParseRateLimit(const json& body)
{
    if (!body.is_object()) {
        throw BadRequest("body: expected an object describing the rate limit");
    }
    // Without this, a misspelt member would be ignored and its default used unnoticed.
    for (const auto& [name, value] : body.items()) {
        if (name != "rate" && name != "burst" && name != "window" && name != "retry_after") {
            throw BadRequest(name + ": not a member of a rate limit (rate, burst, window, retry_after)");
        }
    }
    RateLimitSettings settings;
    settings.Rate = ParseRate(body);
    // The rate has to be parsed first, because the limit on the window depends on their product.
    settings.Window = ParseWindow(body, settings.Rate);
    // Burst gets its default even with a window, where Take does not use it.
    settings.Burst = ParseWholeNumber(body, "burst", 1, "requests").value_or(DefaultBurst(settings.Rate));
    settings.RetryAfter = ParseWholeNumber(body, "retry_after", 0, "seconds");
    return settings;
}

void RateLimit::Set(const RateLimitSettings& settings)
{
    std::lock_guard lock(mutex_);
    settings_ = settings;
    // The bucket starts full, so a whole burst passes at once right after the limit is set. The
    // count of refusals carries on from before.
    tokens_ = static_cast<double>(settings.Burst);
    lastRefill_ = Clock::now();
    windowStarts_.clear();
}

void RateLimit::Clear()
{
    std::lock_guard lock(mutex_);
    // Ends the limit but keeps the count of refusals, which Reset sets to 0 as well.
    settings_.reset();
}

void RateLimit::Reset()
{
    std::lock_guard lock(mutex_);
    settings_.reset();
    refused_ = 0;
}

std::optional<RateLimitSettings> RateLimit::Take()
{
    std::lock_guard lock(mutex_);
    if (!settings_) {
        return std::nullopt;
    }
    if (settings_->Window) {
        if (PassesWindow(Clock::now())) {
            return std::nullopt;
        }
    } else {
        Refill(Clock::now());
        // A refused request takes no token, so the fraction gathered so far stays and waiting is
        // enough to pass.
        if (tokens_ >= 1) {
            tokens_ -= 1;
            return std::nullopt;
        }
    }
    ++refused_;
    return settings_;
}

bool RateLimit::PassesWindow(Clock::time_point now)
{
    const auto allowed = static_cast<std::size_t>(settings_->WindowRequests());
    // Recorded before the decision, so refused requests count too. With 2 allowed in 1 s and
    // requests at 0, 0.1 and 0.2 s, the third is refused; one at 1.05 s is refused as well,
    // because the two before it came at 0.1 and 0.2 s.
    windowStarts_.push_back(now);
    // One removal is enough, since each call adds one entry and Set empties the list whenever the
    // allowed number may change.
    if (windowStarts_.size() > allowed + 1) {
        windowStarts_.pop_front();
    }
    // Refused when this request and the `allowed` before it all came within the window.
    const std::chrono::duration<double> window(*settings_->Window);
    return windowStarts_.size() <= allowed || now - windowStarts_.front() >= window;
}

void RateLimit::Refill(Clock::time_point now)
{
    const std::chrono::duration<double> elapsed = now - lastRefill_;
    // Adds the rate times the seconds passed, up to the burst: at 20 a second, 50 ms bring one
    // token. Time spent idle beyond a full bucket is not saved up.
    tokens_ = std::min(static_cast<double>(settings_->Burst), tokens_ + settings_->Rate * elapsed.count());
    // Moved forward on every call, or the same stretch of time would be credited again.
    lastRefill_ = now;
}

json RateLimit::ToJson() const
{
    std::lock_guard lock(mutex_);
    return settings_ ? settings_->ToJson() : json(nullptr);
}

std::size_t RateLimit::RefusedCount() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

}  // namespace korvantis::sandbox
