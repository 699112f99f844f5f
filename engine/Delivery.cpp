#include "engine/Delivery.h"

#include "engine/EngineText.h"
#include "platform/StopRequest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvantis {

TLearnedPace LearnedPace;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pace after the first 429: half the requests that passed in the second before it (a
// limit's burst and its rate, about twice the rate), at least one a second. While requests
// pass the pace rises with time, doubling each second until the next 429 and by 3 % a second
// after. Each later 429 lowers it to 85 % of the rate at which requests had just passed, or of
// the pace if that was lower: under a sliding window that rate is the limit itself, under a
// token bucket whose burst is spent it is close to its rate. After a 429 that asked for a wait
// (Retry-After), the rate that passed since then, the wait included: each 429 then costs that
// wait again. A 429 to a request sent again
// after a 429 lowers nothing: the limit had no room yet, the pace was not the cause. Behind a
// limit of either kind that gives about 0.9 of its rate with one request in ten or fewer
// answered 429.
constexpr double kFirstPaceShare = 0.5;
constexpr double kSlowestFirstPace = 1.0;
constexpr double kProbingRisePerSecond = 2.0;
constexpr double kSteadyRisePerSecond = 1.03;
constexpr double kFall = 0.85;
// However often the marketplace answers 429, the run does not slow below this.
constexpr double kSlowestPace = 0.1;
constexpr auto kPassedWindow = std::chrono::seconds(1);
// The passed rate is measured over this many intervals of the pace, and at least over a second.
constexpr double kMeasuredIntervals = 8;
// A request answered 429 goes again after two intervals of the lowered pace, and not before a
// window of a second in which the refused requests count has room again. After the first 429,
// whose limit is not known yet, at least a second: the span of the usual per-second limits.
// Each further 429 to it doubles the wait, as a backoff does.
constexpr double kRetryIntervals = 2;

// A pace learned by one run holds for the runs that follow it within this time: the next task
// of a cycle meets the same limit.
constexpr auto kPaceRemembered = std::chrono::minutes(1);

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
    if (LearnedPace.RequestsPerSecond && Clock::now() - LearnedPace.At < kPaceRemembered) {
        // From there it seeks the limit again, fast; its first request keeps the pace too.
        pace_ = LearnedPace.RequestsPerSecond;
        lastStart_ = LearnedPace.At;
    }
}

TDelivery::~TDelivery()
{
    if (!pace_) {
        return;
    }
    LearnedPace = {pace_, lastStart_};
}

TMarketplaceAnswer TDelivery::Send(const std::string& method, const std::string& path, const std::string& data,
                                   std::int64_t taskId, bool abandonOnStop)
{
    for (;;) {
        AwaitTurn();
        TMarketplaceAnswer answer = SendMarketplaceRequest(method, path, data, taskId, abandonOnStop, &session_);
        if (AnswerStands(answer, method + " " + path)) {
            return answer;
        }
    }
}

void TDelivery::AwaitTurn()
{
    // A retry has waited its own wait, which after a 429 follows the pace.
    if (pace_ && attempt_ == 0) {
        const auto turn = lastStart_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(1.0 / *pace_));
        const auto now = Clock::now();
        if (turn > now) {
            // A stop ends the wait; the caller's own checks then end the run.
            WaitUnlessStopRequested(std::chrono::ceil<milliseconds>(turn - now));
        }
    }
    previousStart_ = lastStart_;
    lastStart_ = Clock::now();
    ++attempt_;
}

bool TDelivery::AnswerStands(TMarketplaceAnswer& answer, const std::string& request)
{
    LogAnswerFileError(answer, request, log_);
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
    // The answer of one attempt: its Outcome() names no count of attempts yet.
    log_(EngineText("Повтор через ") + Seconds(*wait) + EngineText(" с (попытка ") + std::to_string(attempt + 1) +
         EngineText(" из ") + std::to_string(limits_.Attempts) + "): " + request + " - " + answer.Outcome());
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
        if (answer.StatusCode == 429) {
            askedWaitFrom_ = lastStart_;
            passedSinceAskedWait_ = 0;
        }
        return asked;
    }
    std::uniform_real_distribution<double> jitter(0.75, 1.25);
    milliseconds backoff = Doubled(limits_.FirstBackoff, attempt_ - 1);
    if (answer.Received && answer.StatusCode == 429 && pace_) {
        // The pace has been set or lowered by this 429: the wait follows it, and is only
        // lengthened by the jitter, which must not send the request before the limit has room.
        jitter = std::uniform_real_distribution<double>(1.0, 1.25);
        backoff = TooManyRequestsWait(probing_);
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
        refusedInARow_ = 0;
        ++passedSinceAskedWait_;
        passedStarts_.push_back(lastStart_);
        while (passedStarts_.front() < lastStart_ - MeasuredWindow()) {
            passedStarts_.pop_front();
        }
        if (pace_) {
            // A second of rise at most, or one interval of a pace slower than one a second: a
            // pause between tasks raises nothing.
            const double seconds = std::min(std::max(1.0, 1.0 / *pace_),
                                            std::chrono::duration<double>(lastStart_ - previousStart_).count());
            *pace_ *= std::pow(probing_ ? kProbingRisePerSecond : kSteadyRisePerSecond, seconds);
        }
        return;
    }
    if (++refusedInARow_ > 1) {
        return;
    }
    if (pace_) {
        double passedRate = PassedRate();
        if (askedWaitFrom_) {
            // The limit refilled during the wait it asked for, and let a burst through after
            // it: the rate it allows is what passed since that refusal, the wait included.
            const double seconds = std::chrono::duration<double>(lastStart_ - *askedWaitFrom_).count();
            passedRate = std::min(passedRate, static_cast<double>(passedSinceAskedWait_) / seconds);
        }
        *pace_ = std::max(kSlowestPace, kFall * std::min(*pace_, passedRate));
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

Clock::duration TDelivery::MeasuredWindow() const
{
    const Clock::duration window = kPassedWindow;
    if (!pace_) {
        return window;
    }
    return std::max(window, std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(kMeasuredIntervals / *pace_)));
}

double TDelivery::PassedRate() const
{
    const Clock::duration window = MeasuredWindow();
    const auto passed = std::count_if(passedStarts_.begin(), passedStarts_.end(), [&](Clock::time_point start) {
        return start >= lastStart_ - window;
    });
    return static_cast<double>(passed) / std::chrono::duration<double>(window).count();
}

milliseconds TDelivery::TooManyRequestsWait(bool limitUnknown) const
{
    using Seconds = std::chrono::duration<double>;
    Seconds wait(kRetryIntervals / *pace_);
    // A window of a second that the refused request filled has room for it once two of the
    // requests that passed in it have left it: the refusal counts in it too.
    const auto inWindow = std::find_if(passedStarts_.begin(), passedStarts_.end(), [this](Clock::time_point start) {
        return start >= lastStart_ - kPassedWindow;
    });
    if (std::distance(inWindow, passedStarts_.end()) >= 2) {
        wait = std::max<Seconds>(wait, *std::next(inWindow) + kPassedWindow - lastStart_);
    }
    if (limitUnknown) {
        wait = std::max<Seconds>(wait, kPassedWindow);
    }
    return Doubled(std::chrono::ceil<milliseconds>(wait), refusedInARow_ - 1);
}

}  // namespace korvantis
