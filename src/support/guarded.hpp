// A value behind one mutex that becomes "poisoned" when a holder leaves by an exception,
// so later callers learn that the shared state may be half-updated instead of trusting it.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>

namespace guarded {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
      other.owner_ = nullptr;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& g)
        : owner_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Locks the value; fails with kPoisoned once a holder has left by an exception.
  std::expected<Lock, std::string> lock() {
    Lock l(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisoned));
    return l;
  }

  bool poisoned() const noexcept { return poisoned_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read under mutex_
  T value_{};
};

}  // namespace guarded
