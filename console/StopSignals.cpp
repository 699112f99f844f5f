#include "console/StopSignals.h"

#include "platform/StopRequest.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvantis {

namespace {

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void TStopSignals::Block()
{
    const sigset_t set = StopSignalSet();
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        throw std::runtime_error(std::string("Cannot block the stop signals: ") + std::strerror(error));
    }
    // A signal ignored by inheritance (a shell's background job) would never arrive.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

TStopSignals::TStopSignals(std::function<void()> action) : action_(std::move(action))
{
    Block();
    const sigset_t set = StopSignalSet();
    signals_ = FileDescriptor(signalfd(-1, &set, SFD_CLOEXEC));
    endRequest_ = FileDescriptor(eventfd(0, EFD_CLOEXEC));
    if (!signals_.IsOpen() || !endRequest_.IsOpen()) {
        throw std::runtime_error(std::string("Cannot watch the stop signals: ") + std::strerror(errno));
    }
    watcher_ = std::thread([this] { Watch(); });
}

TStopSignals::~TStopSignals()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(endRequest_.Get(), &one, sizeof one);
    watcher_.join();
}

void TStopSignals::Watch() noexcept
{
    pollfd waits[2] = {{signals_.Get(), POLLIN, 0}, {endRequest_.Get(), POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        if (waits[0].revents != 0) {
            signalfd_siginfo received{};
            [[maybe_unused]] const ssize_t count = read(signals_.Get(), &received, sizeof received);
            RequestStop();
            try {
                action_();
            } catch (...) {
                // The window closes by itself or not at all; the stop request stands.
            }
        }
    }
}

}  // namespace korvantis
