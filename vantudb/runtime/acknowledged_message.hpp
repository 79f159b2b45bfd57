#pragma once
// A message that carries a one-shot reply channel, so that its sender can wait until the worker
// that receives it has dealt with it. Exactly one value can ever be sent back; a message dropped
// without an acknowledgment closes the channel, which the waiter sees as no value.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "common/async/oneshot.hpp"

namespace vantudb::runtime::acknowledged_message {

template <class R = std::monostate>
class AcknowledgmentSender {
  public:
    explicit AcknowledgmentSender(common::async::OneshotSender<R> sender)
        : sender_(std::move(sender)) {}

    // Sends the value and spends the sender; when the receiver is gone the value is dropped.
    template <class U = R>
    void acknowledge(U&& value = U{}) {
        (void)sender_.send(R(std::forward<U>(value)));
    }

  private:
    common::async::OneshotSender<R> sender_;
};

template <class R = std::monostate>
class AcknowledgmentReceiver {
  public:
    explicit AcknowledgmentReceiver(common::async::OneshotReceiver<R> receiver)
        : receiver_(std::move(receiver)) {}

    // The acknowledged value, or nothing when the sender was dropped without acknowledging (or
    // this wait was cancelled). Spends the receiver.
    boost::asio::awaitable<std::optional<R>> wait_for_acknowledgment() {
        common::async::OneshotReceiver<R> receiver = std::move(receiver_);
        auto value = co_await receiver.recv();
        if (!value.ok()) {
            co_return std::nullopt;
        }
        co_return std::optional<R>(std::move(value).value());
    }

  private:
    common::async::OneshotReceiver<R> receiver_;
};

template <class M, class R = std::monostate>
class AcknowledgedMessage {
  public:
    // The message with a fresh acknowledgment channel, and the receiving end for the packager.
    static std::pair<AcknowledgedMessage, AcknowledgmentReceiver<R>> package(M message) {
        auto [sender, receiver] = common::async::oneshot<R>();
        return {AcknowledgedMessage(std::move(message), AcknowledgmentSender<R>(std::move(sender))),
                AcknowledgmentReceiver<R>(std::move(receiver))};
    }

    M& message() { return message_; }
    const M& message() const { return message_; }

    template <class U = R>
    void acknowledge(U&& value = U{}) {
        acknowledger_.acknowledge(std::forward<U>(value));
    }

    // Separates the message from its acknowledger, e.g. to act first and answer later.
    std::pair<M, AcknowledgmentSender<R>> into_parts() && {
        return {std::move(message_), std::move(acknowledger_)};
    }

  private:
    AcknowledgedMessage(M message, AcknowledgmentSender<R> acknowledger)
        : message_(std::move(message)), acknowledger_(std::move(acknowledger)) {}

    M message_;
    AcknowledgmentSender<R> acknowledger_;
};

}  // namespace vantudb::runtime::acknowledged_message
