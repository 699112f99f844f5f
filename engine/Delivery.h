#pragma once

// How the requests of one run reach a marketplace that may say "not now": such a request is
// sent again after the wait the marketplace asked for (Retry-After) or an exponential backoff
// with jitter, within a bound of attempts and of waiting; after a 429 the run paces its
// requests so that it keeps under the marketplace's limit.

#include "engine/LogProc.h"
#include "engine/MarketplaceRequest.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>

namespace korvantis {

// Whether an answer says "not now": none came for a reason that may pass (a refused, reset or
// timed-out connection), or 408, 429, 500, 502, 503 or 504. Any other answer stands: sending
// it again cannot change it.
bool IsNotNow(const TMarketplaceAnswer& answer);

// The pace a run that met 429 ended with, and when it last sent: a run that starts within a
// minute of it starts at that pace (the next task of a cycle meets the same limit). The
// engine's thread alone uses it.
struct TLearnedPace {
    std::optional<double> RequestsPerSecond;
    std::chrono::steady_clock::time_point At;
};
extern TLearnedPace LearnedPace;

// The delivery of one run's requests, one at a time, with the limits of MarketplaceTransport
// as they stand when the run starts, on the one connection the run keeps (its session, ended
// with the run). Only the exchange's requests go through it: each is safe to send again.
class TDelivery {
public:
    // Starts at the pace of the run before when that one paced itself within the last minute.
    explicit TDelivery(const TLogProc& log);
    // Leaves its pace, if it paced itself, for the run that follows.
    ~TDelivery();
    TDelivery(const TDelivery&) = delete;
    TDelivery& operator=(const TDelivery&) = delete;

    // Sends a request until its answer stands (see AnswerStands); every attempt is a request
    // of its own, journalled as such.
    TMarketplaceAnswer Send(const std::string& method, const std::string& path, const std::string& data,
                            std::int64_t taskId, bool abandonOnStop = true);

    // For a caller that sends the attempts itself: waits, when the run is paced and this is a
    // request's first attempt, until the next request may go (a stop ends the wait), and counts
    // its start.
    void AwaitTurn();
    // Takes the answer to the request last started. False when the same request is to be sent
    // again: the wait before it is done (a stop ends it). True when the answer stands: taken,
    // refused, or no attempt or no waiting left (the answer then tells its attempts and why
    // it was not sent again).
    bool AnswerStands(TMarketplaceAnswer& answer, const std::string& request);

    // The run's connection, for a caller that sends the attempts itself.
    HttpSession& Session() { return session_; }

private:
    // The wait before the next attempt, or none when there is to be no next attempt (the
    // answer's NotRetried then says why).
    std::optional<std::chrono::milliseconds> WaitBeforeNextAttempt(TMarketplaceAnswer& answer);
    void Pace(bool tooManyRequests);
    // The span over which the rate of passed requests is measured.
    std::chrono::steady_clock::duration MeasuredWindow() const;
    // Requests a second that passed over the measured span before the request last started.
    double PassedRate() const;
    // The wait before a request answered 429 goes again, once paced; limitUnknown while only
    // the run's first 429 has set the pace.
    std::chrono::milliseconds TooManyRequestsWait(bool limitUnknown) const;

    const TLogProc& log_;
    const TMarketplaceTransport limits_;
    HttpSession session_;
    std::chrono::milliseconds waitingLeft_;
    // Attempts of the request under way.
    int attempt_ = 0;
    // Once the marketplace has answered 429: the requests a second at which the run goes on.
    std::optional<double> pace_;
    bool probing_ = true;
    // 429 answers since a request last passed.
    int refusedInARow_ = 0;
    // The latest request answered 429 with a wait asked for, and the requests passed since.
    std::optional<std::chrono::steady_clock::time_point> askedWaitFrom_;
    int passedSinceAskedWait_ = 0;
    std::chrono::steady_clock::time_point previousStart_{};
    std::chrono::steady_clock::time_point lastStart_{};
    // When the requests that passed in the measured span started.
    std::deque<std::chrono::steady_clock::time_point> passedStarts_;
    std::minstd_rand random_;
};

}  // namespace korvantis
