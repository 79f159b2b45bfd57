#pragma once
// Failure values of the common::async primitives. Every wait reports its outcome as a value;
// "cancelled" always means that the wait itself was cancelled (through its Asio cancellation
// slot, for example by the losing side of `a || b`) and that nothing was consumed.

#include <string_view>

namespace common::async {

// A receive that did not yield a value.
enum class RecvError {
    closed,     // every sender is gone (or the receiver was closed) and nothing is left
    cancelled,  // the wait was cancelled
};

// A receive attempt that does not wait.
enum class TryRecvError {
    empty,   // nothing yet, but senders remain
    closed,  // nothing, and nothing can come any more
};

// Acquiring permits, a lock or a lock side.
enum class AcquireError {
    closed,     // the semaphore (or lock) was closed or destroyed
    cancelled,  // the wait was cancelled
};

enum class TryAcquireError {
    no_permits,  // not enough permits free now (or others wait before this caller)
    closed,
};

constexpr std::string_view to_string(RecvError e) {
    return e == RecvError::closed ? "channel closed" : "wait cancelled";
}

constexpr std::string_view to_string(TryRecvError e) {
    return e == TryRecvError::empty ? "channel empty" : "channel closed";
}

constexpr std::string_view to_string(AcquireError e) {
    return e == AcquireError::closed ? "semaphore closed" : "wait cancelled";
}

constexpr std::string_view to_string(TryAcquireError e) {
    return e == TryAcquireError::no_permits ? "no permits available" : "semaphore closed";
}

}  // namespace common::async
