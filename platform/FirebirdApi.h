#pragma once

// The one header that includes the Firebird OO API; only the database layer's .cpp files (and
// its tests) use it.

#include "platform/FirebirdRef.h"

#include <firebird/Interface.h>

#include <string>

namespace korvantis::firebird {

Firebird::IMaster* Master();
Firebird::IProvider* Dispatcher();
Firebird::IUtil* Util();

// One status vector for one call sequence; Check() throws its error, as ThrowStatus does.
class Status {
public:
    Status();
    ~Status();
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    Firebird::CheckStatusWrapper* operator&() { return &wrapper_; }
    Firebird::CheckStatusWrapper* Get() { return &wrapper_; }
    bool Failed() const;
    // Throws the pending error, if any, and clears it.
    void Check();

private:
    Ref<Firebird::IStatus> status_;
    Firebird::CheckStatusWrapper wrapper_;
};

template <class T>
bool Ref<T>::Ended(const Status& status) noexcept
{
    if (status.Failed()) {
        return false;
    }
    object_ = nullptr;
    return true;
}

// Throws the error held in the status: StoppedError for a statement a stop request cancelled,
// LockConflictError, ConnectionLostError or KeyViolationError where its codes say so, and
// DatabaseError otherwise.
[[noreturn]] void ThrowStatus(Firebird::IStatus* status);

}  // namespace korvantis::firebird
