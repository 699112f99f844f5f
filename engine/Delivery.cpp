#include "engine/Delivery.h"

#include "engine/EngineText.h"
#include "platform/StopRequest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvantis {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pace after the first 429: half the requests that passed in the second before it (a
// limit's burst and its rate, about twice the rate), at least one a second. While requests
// pass the pace rises, fast until the next 429 and slowly after; each 429 lowers it.
constexpr double kFirstPaceShare = 0.5;
constexpr double kSlowestFirstPace = 1.0;
constexpr double kProbingRise = 1.05;
constexpr double kSteadyRise = 1.02;
constexpr double kFall = 0.8;
constexpr auto kPassedWindow = std::chrono::seconds(1);

constexpr const char* kStoppedWhileWaiting = "a stop was requested before it could be sent again";

// Seconds as the log shows them: whole, or with a tenth.
std::string Seconds(milliseconds duration)
{
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(duration.count()) / 1000);
    return text;
}

// What became of one attempt, without the count of attempts.
std::string AttemptOutcome(const TMarketplaceAnswer& answer)
{
    return answer.Received ? answer.StatusLine : "no answer (" + answer.Error + ")";
}

milliseconds Doubled(milliseconds first, int times)
{
    return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(first.count()) * std::ldexp(1.0, times)));
}

}  // namespace

bool IsNotNow(const TMarketplaceAnswer& answer)
{
    if (!answer.Received) {
        return answer.MayPassLater;
    }
    switch (answer.StatusCode) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
    }
}

TDelivery::TDelivery(const TLogProc& log)
    : log_(log), limits_(MarketplaceTransport), waitingLeft_(limits_.RetryWaiting),
      random_(std::random_device{}())
{
}

TMarketplaceAnswer TDelivery::Send(const std::string& method, const std::string& path, const std::string& data,
                                   std::int64_t taskId, bool abandonOnStop)
{
    for (;;) {
        AwaitTurn();
        TMarketplaceAnswer answer = SendMarketplaceRequest(method, path, data, taskId, abandonOnStop);
        if (AnswerStands(answer, method + " " + path)) {
            return answer;
        }
    }
}

void TDelivery::AwaitTurn()
{
    if (pace_) {
        const auto turn = lastStart_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(1.0 / *pace_));
        const auto now = Clock::now();
        if (turn > now) {
            // A stop ends the wait; the caller's own checks then end the run.
            WaitUnlessStopRequested(std::chrono::ceil<milliseconds>(turn - now));
        }
    }
    lastStart_ = Clock::now();
    ++attempt_;
    ++requests_;
}

bool TDelivery::AnswerStands(TMarketplaceAnswer& answer, const std::string& request)
{
    if (answer.Received) {
        Pace(answer.StatusCode == 429);
    }
    const int attempt = attempt_;
    std::optional<milliseconds> wait;
    if (IsNotNow(answer)) {
        wait = WaitBeforeNextAttempt(answer);
    }
    if (!wait) {
        answer.Attempts = attempt;
        attempt_ = 0;
        return true;
    }
    log_(EngineText("Повтор через ") + Seconds(*wait) + EngineText(" с (попытка ") + std::to_string(attempt + 1) +
         EngineText(" из ") + std::to_string(limits_.Attempts) + "): " + request + " - " + AttemptOutcome(answer));
    waitingLeft_ -= *wait;
    if (!WaitUnlessStopRequested(*wait)) {
        answer.Attempts = attempt;
        answer.NotRetried = kStoppedWhileWaiting;
        attempt_ = 0;
        return true;
    }
    return false;
}

std::optional<milliseconds> TDelivery::WaitBeforeNextAttempt(TMarketplaceAnswer& answer)
{
    if (attempt_ >= limits_.Attempts) {
        return std::nullopt;
    }
    if (StopRequested()) {
        answer.NotRetried = kStoppedWhileWaiting;
        return std::nullopt;
    }
    if (answer.RetryAfter) {
        const milliseconds asked = *answer.RetryAfter;
        if (asked > waitingLeft_) {
            answer.NotRetried = "the marketplace asked to wait " + Seconds(asked) +
                                " s before another request, more than the " + Seconds(waitingLeft_) +
                                " s of waiting left to this run";
            return std::nullopt;
        }
        return asked;
    }
    std::uniform_real_distribution<double> jitter(0.75, 1.25);
    milliseconds backoff = Doubled(limits_.FirstBackoff, attempt_ - 1);
    if (answer.Received && answer.StatusCode == 429 && pace_) {
        // The pace has just been lowered: its own interval is the wait the limit needs.
        const milliseconds interval(static_cast<milliseconds::rep>(1000.0 / *pace_));
        backoff = std::min(backoff, Doubled(interval, attempt_ - 1));
    }
    backoff = milliseconds(static_cast<milliseconds::rep>(static_cast<double>(backoff.count()) * jitter(random_)));
    if (backoff > waitingLeft_) {
        answer.NotRetried = "the " + Seconds(limits_.RetryWaiting) +
                            " s of waiting for retries allowed to one run are spent";
        return std::nullopt;
    }
    return backoff;
}

void TDelivery::Pace(bool tooManyRequests)
{
    if (!tooManyRequests) {
        passedStarts_.push_back(lastStart_);
        while (passedStarts_.front() < lastStart_ - kPassedWindow) {
            passedStarts_.pop_front();
        }
        if (pace_) {
            *pace_ *= probing_ ? kProbingRise : kSteadyRise;
        }
        return;
    }
    ++tooManyRequests_;
    if (pace_) {
        *pace_ *= kFall;
        probing_ = false;
        return;
    }
    const auto passedLately = std::count_if(passedStarts_.begin(), passedStarts_.end(), [this](Clock::time_point start) {
        return start >= lastStart_ - kPassedWindow;
    });
    pace_ = std::max(kSlowestFirstPace, static_cast<double>(passedLately) * kFirstPaceShare);
    char pace[32];
    std::snprintf(pace, sizeof pace, "%.1f", *pace_);
    log_(EngineText("Маркетплейс ограничивает частоту запросов (429): дальше не чаще ") + pace +
         EngineText(" в секунду, с подстройкой"));
}

}  // namespace korvantis
