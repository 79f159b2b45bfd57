#pragma once
// A separately allocated value with value semantics.

#include <memory>
#include <utility>

namespace common {

// An owned, separately allocated value with value semantics: copying copies the pointee, ==
// compares pointees. Keeps a large or recursive member out of its holder's own size. Only a
// default-constructed or moved-from Box is empty.
template <class T>
class Box {
  public:
    Box() noexcept = default;
    explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other)
            ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() noexcept { return *ptr_; }
    const T& operator*() const noexcept { return *ptr_; }
    T* operator->() noexcept { return ptr_.get(); }
    const T* operator->() const noexcept { return ptr_.get(); }
    T* get() noexcept { return ptr_.get(); }
    const T* get() const noexcept { return ptr_.get(); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    bool operator==(const Box& other) const {
        if (!ptr_ || !other.ptr_)
            return ptr_ == other.ptr_;
        return *ptr_ == *other.ptr_;
    }

  private:
    std::unique_ptr<T> ptr_;
};

}  // namespace common
