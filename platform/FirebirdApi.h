#pragma once

// The one header that includes the Firebird OO API; only the database layer's .cpp files use it.

#include <firebird/Interface.h>

#include <memory>
#include <string>

namespace korvantis::firebird {

Firebird::IMaster* Master();
Firebird::IProvider* Dispatcher();
Firebird::IUtil* Util();

// Releases a reference-counted Firebird interface.
struct Releaser {
    template <class T>
    void operator()(T* object) const noexcept { object->release(); }
};
template <class T>
using Ref = std::unique_ptr<T, Releaser>;

// Disposes a disposable Firebird interface (status, XPB builder).
struct Disposer {
    template <class T>
    void operator()(T* object) const noexcept { object->dispose(); }
};

// One status vector for one call sequence; Check() turns an error into a DatabaseError.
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
    Firebird::IStatus* status_;
    Firebird::CheckStatusWrapper wrapper_;
};

// Throws the error held in the status as DatabaseError or LockConflictError.
[[noreturn]] void ThrowStatus(Firebird::IStatus* status);

}  // namespace korvantis::firebird
