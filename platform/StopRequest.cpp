#include "platform/StopRequest.h"

#include <atomic>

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

}  // namespace korvantis
