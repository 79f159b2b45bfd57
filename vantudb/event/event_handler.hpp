#pragma once
// EventHandler: how an application receives one stream of driver events.
//
// Three forms: a callback called in place on the emitting task; an asynchronous callback whose
// work runs as a detached task; or the sending end of the application's bounded queue, into
// which each event is sent by a detached task of its own. handle() never waits and never
// fails, so a slow consumer cannot hold up a pool worker or the executor (a slow in-place
// callback excepted). Copies of a handler share its function or add a sender to its queue.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "common/async/queue.hpp"
#include "vantudb/runtime/join_handle.hpp"

namespace vantudb::event {

template <class T>
class EventHandler {
  public:
    using Callback = std::function<void(T)>;
    using AsyncCallback = std::function<boost::asio::awaitable<void>(T)>;
    using ChannelSender = common::async::BoundedSender<T>;

    static EventHandler sync_callback(Callback f) {
        return EventHandler(std::make_shared<const Callback>(std::move(f)));
    }
    static EventHandler async_callback(AsyncCallback f) {
        return EventHandler(std::make_shared<const AsyncCallback>(std::move(f)));
    }
    static EventHandler channel_sender(ChannelSender sender) {
        return EventHandler(std::move(sender));
    }

    // Delivers one event; may be called from any task or thread.
    void handle(T event) const {
        if (const auto* sync = std::get_if<std::shared_ptr<const Callback>>(&handler_)) {
            (**sync)(std::move(event));
        } else if (const auto* async =
                       std::get_if<std::shared_ptr<const AsyncCallback>>(&handler_)) {
            runtime::join_handle::AsyncJoinHandle<void>::spawn((**async)(std::move(event)));
        } else {
            runtime::join_handle::AsyncJoinHandle<void>::spawn(
                send(std::get<ChannelSender>(handler_), std::move(event)));
        }
    }

  private:
    using Form = std::variant<std::shared_ptr<const Callback>, std::shared_ptr<const AsyncCallback>,
                              ChannelSender>;

    explicit EventHandler(Form form) : handler_(std::move(form)) {}

    // Waits for room in the queue; a closed queue drops the event.
    static boost::asio::awaitable<void> send(ChannelSender sender, T event) {
        auto sent = co_await sender.send(std::move(event));
        (void)sent;
    }

    Form handler_;
};

}  // namespace vantudb::event
