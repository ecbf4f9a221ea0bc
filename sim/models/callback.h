// A callback slot used like std::function (assign any callable or nullptr, test, call), for paths
// taken once per byte: the arguments travel by value and the call is one indirect call.
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

namespace sim {

template <class Sig> class Callback;
template <class R, class... Args> class Callback<R(Args...)> {
  public:
    Callback() = default;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { reset(); }

    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Callback> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>) Callback&
    operator=(F&& f) {
        using T = std::decay_t<F>;
        T* held = new T(std::forward<F>(f));
        reset();
        obj_ = held;
        call_ = [](void* o, Args... a) -> R { return (*static_cast<T*>(o))(a...); };
        drop_ = [](void* o) { delete static_cast<T*>(o); };
        return *this;
    }
    Callback& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    explicit operator bool() const { return call_ != nullptr; }
    R operator()(Args... a) const { return call_(obj_, a...); }

  private:
    void reset() {
        if (drop_) drop_(obj_);
        obj_ = nullptr;
        call_ = nullptr;
        drop_ = nullptr;
    }
    void* obj_ = nullptr;
    R (*call_)(void*, Args...) = nullptr;
    void (*drop_)(void*) = nullptr;
};

} // namespace sim
