/*
 * Keeps one process-wide stop flag and a list of live listeners. Waits and safe points poll the
 * flag, while a listener's action ends an operation that cannot poll. The flag stays set until
 * ClearStopRequest, which calls no listener.
 */
#include "platform/StopRequest.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace korvantis {

namespace {

std::atomic<bool> stopRequested{false};

// The listeners, and the lock that keeps one from going while its action runs.
std::mutex listenersLock;
std::vector<TStopListener*> listeners;

}  // namespace

TStopListener::TStopListener(std::function<void()> action) : action_(std::move(action))
{
    std::lock_guard lock(listenersLock);
    listeners.push_back(this);
}

TStopListener::~TStopListener()
{
    std::lock_guard lock(listenersLock);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), this), listeners.end());
}

void RequestStop() noexcept
{
    // The flag is set before the actions run, so an operation that one of them ends already finds
    // StopRequested true. The lock is not recursive: an action must not create or destroy a
    // listener.
    stopRequested.store(true);
    std::lock_guard lock(listenersLock);
    for (TStopListener* listener : listeners) {
        try {
            listener->action_();
        } catch (...) {
            // An action that fails leaves its operation to the next check of StopRequested.
        }
    }
}

void ClearStopRequest() noexcept
{
    stopRequested.store(false);
}

bool StopRequested() noexcept
{
    return stopRequested.load();
}

void ThrowIfStopRequested()
{
    if (StopRequested()) {
        throw StoppedError();
    }
}

bool WaitUnlessStopRequested(std::chrono::milliseconds duration)
{
    constexpr std::chrono::milliseconds kSlice{100};
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (StopRequested()) {
            return false;
        }
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        // A wait of 250 ms sleeps 100, 100 and 50 ms, looking at the flag before each sleep.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
    }
}

}  // namespace korvantis
