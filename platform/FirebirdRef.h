#pragma once

// The one holder of a Firebird interface. Light enough for the database layer's own header:
// it names the interfaces without including the Firebird API.

#include <type_traits>
#include <utility>

namespace Firebird {
class IDisposable;
}  // namespace Firebird

namespace korvantis::firebird {

class Status;

// Releases a reference-counted Firebird interface.
struct Releaser {
    template <class T>
    void operator()(T* object) const noexcept { object->release(); }
};

// Disposes a disposable Firebird interface (status, XPB builder).
struct Disposer {
    template <class T>
    void operator()(T* object) const noexcept { object->dispose(); }
};

// Holds one Firebird interface and gives it back (release or dispose, as its kind wants) when
// the holder goes. Move-only; a moved-from holder holds nothing and does nothing.
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(T* object) noexcept : object_(object) {}
    ~Ref() { Reset(); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other) {
            Reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* Get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the object back now; the holder is then empty.
    void Reset() noexcept
    {
        if (T* object = std::exchange(object_, nullptr)) {
            std::conditional_t<std::is_base_of_v<Firebird::IDisposable, T>, Disposer, Releaser>{}(object);
        }
    }

    // To be called after a call that ends the object: close, free, commit, rollback, detach,
    // cancel. When such a call succeeds the object has released itself, so the holder lets it
    // go without releasing it; when it fails the holder keeps it (to try again, or Reset).
    // Returns whether the call succeeded. Defined in platform/FirebirdApi.h.
    bool Ended(const Status& status) noexcept;

private:
    T* object_ = nullptr;
};

}  // namespace korvantis::firebird
