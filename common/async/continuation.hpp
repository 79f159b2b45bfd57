#pragma once
// A completion token adapter for operations whose completion only resumes the awaiting task:
//
//   co_await socket.async_read_some(buffer, as_continuation(asio::as_tuple(asio::use_awaitable)));
//
// An operation that completes at once (a send that fits the socket buffer, a read of bytes that
// have arrived already) posts its completion. Asio queues a continuation on the posting worker,
// which runs it as soon as the current step returns; anything else it hands to an idle worker,
// which wakes up to run it while this one goes idle. For a task that awaits its own operation the
// hand-off only costs two context switches.

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <type_traits>
#include <utility>

namespace common::async {

template <class Token>
struct AsContinuation {
    Token token;
};

template <class Token>
constexpr AsContinuation<std::decay_t<Token>> as_continuation(Token&& token) {
    return {std::forward<Token>(token)};
}

namespace detail {

template <class Handler>
class ContinuationHandler {
  public:
    explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

    // Asio's hook: the completion continues the current chain of work.
    friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

    Handler handler_;
};

}  // namespace detail
}  // namespace common::async

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<common::async::AsContinuation<Token>, Signatures...>
    : async_result<Token, Signatures...> {
    using base = async_result<Token, Signatures...>;

    template <class Initiation>
    struct Wrapped {
        Initiation initiation;

        template <class Handler, class... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(
                common::async::detail::ContinuationHandler<std::decay_t<Handler>>(
                    std::forward<Handler>(handler)),
                std::forward<Args>(args)...);
        }
    };

    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return base::initiate(Wrapped<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                              std::forward<RawToken>(token).token, std::forward<Args>(args)...);
    }
};

// The wrapped handler keeps the executor, allocator and cancellation slot of the handler inside.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, common::async::detail::ContinuationHandler<Handler>,
                  DefaultCandidate> : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const common::async::detail::ContinuationHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler_);
    }
    static auto get(const common::async::detail::ContinuationHandler<Handler>& h,
                    const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
    }
};

}  // namespace boost::asio
