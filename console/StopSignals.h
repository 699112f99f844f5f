#pragma once

// SIGTERM and SIGINT (Ctrl+C) for the console: while a TStopSignals lives, each of them asks the
// engine to stop what is under way (RequestStop) and then calls the action, from a thread of its
// own. The signals must be blocked in every thread: call Block first in main, before any
// thread is made.

#include "platform/FileDescriptor.h"

#include <functional>
#include <thread>

namespace korvantis {

class TStopSignals {
public:
    // Blocks the two signals in this thread and the threads it makes later; raises
    // std::runtime_error when they cannot be blocked.
    static void Block();

    // Raises std::runtime_error when the signals cannot be taken.
    explicit TStopSignals(std::function<void()> action);
    // Ends the watching thread; a signal that arrives later is left blocked.
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    void Watch() noexcept;

    std::function<void()> action_;
    FileDescriptor signals_;
    FileDescriptor endRequest_;
    std::thread watcher_;
};

}  // namespace korvantis
