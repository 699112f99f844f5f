#pragma once

// A process-wide request to stop what is under way: the service sets it when it is asked to
// stop, long waits (HTTP requests) end early when it is set, and the exchange ends its run at
// the next safe point.

#include <chrono>
#include <functional>
#include <stdexcept>

namespace korvantis {

// Sets the request and calls the stop listeners; safe from any thread.
void RequestStop() noexcept;

// While it lives, its action is called (on the thread that requests the stop) by every stop
// request: the way to end at once an operation that waits where no check of StopRequested
// reaches, such as a statement the database server is running. The action must not throw;
// destroying the listener waits for an action under way.
class TStopListener {
public:
    explicit TStopListener(std::function<void()> action);
    ~TStopListener();
    TStopListener(const TStopListener&) = delete;
    TStopListener& operator=(const TStopListener&) = delete;

private:
    friend void RequestStop() noexcept;
    std::function<void()> action_;
};
// Takes the request back (a program that goes on after a stop, and tests).
void ClearStopRequest() noexcept;
bool StopRequested() noexcept;

// The error of a run that ended early because a stop was requested, and its message, which
// is the end text of a task a stop ended.
inline constexpr const char* kStoppedText = "stopped";
class StoppedError : public std::runtime_error {
public:
    StoppedError() : std::runtime_error(kStoppedText) {}
};

// Raises StoppedError when a stop has been requested: the check at a run's safe points.
void ThrowIfStopRequested();

// Waits for the duration unless a stop is requested first (seen within a tenth of a second);
// false when the wait ended for a stop.
bool WaitUnlessStopRequested(std::chrono::milliseconds duration);

}  // namespace korvantis
