/*
 * Keeps one atomic flag for the whole process, which threads set, clear and read without a lock.
 * Nothing is woken by it: running work has to poll it, through the throwing check or the sliced
 * wait.
 */
#include "platform/StopRequest.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace korvantis {

namespace {

std::atomic<bool> stopRequested{false};

}  // namespace

void RequestStop() noexcept
{
    stopRequested.store(true);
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
        // Tested before the time left, so a stop wins even over a zero duration.
        if (StopRequested()) {
            return false;
        }
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        // A 250 ms wait sleeps about 100, 100 and 50 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
    }
}

}  // namespace korvantis
