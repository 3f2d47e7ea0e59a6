#pragma once
// TWriteCombiner: the layer between TLS and the TCP stream of a server connection. Frames
// queued together (a reply and its closing message, a burst of status messages) leave in one
// write: the bytes of each write are kept, and the write completes at once, while the owner
// says more of the same burst is on its way, up to a limit; past the limit a write completes
// only once the socket has taken its bytes, so a page that stops reading holds the sender back
// as before. One write at a time (as TLS issues them); reads pass through.
//
// Used on its connection's strand only. Its own posted steps run only while the owner given to
// SetOwner lives.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

template <class TNext>
class TWriteCombiner {
 public:
  // Kept bytes beyond this go out without waiting for more.
  static constexpr size_t kCoalesceLimit = size_t(256) << 10;

  using executor_type = typename TNext::executor_type;
  using next_layer_type = TNext;
  // What TLS asks of the layer below it: the socket.
  using lowest_layer_type = typename TNext::socket_type;

  template <class TArg>
  explicit TWriteCombiner(TArg&& arg) : FNext(std::forward<TArg>(arg)) {}

  executor_type get_executor() noexcept { return FNext.get_executor(); }
  TNext& next_layer() noexcept { return FNext; }
  const TNext& next_layer() const noexcept { return FNext; }
  lowest_layer_type& lowest_layer() noexcept { return FNext.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return FNext.socket(); }
  // The owner whose life bounds this layer's own posted steps, and its word that more bytes
  // of the same burst follow.
  void SetOwner(std::weak_ptr<void> owner, std::function<bool()> moreComing) {
    FOwner = std::move(owner);
    FMoreComing = std::move(moreComing);
  }

  template <class TBuffers, class THandler>
  auto async_read_some(const TBuffers& buffers, THandler&& handler) {
    return FNext.async_read_some(buffers, std::forward<THandler>(handler));
  }

  template <class TBuffers, class THandler>
  auto async_write_some(const TBuffers& buffers, THandler&& handler) {
    return boost::asio::async_initiate<THandler, void(boost::beast::error_code, size_t)>(
        [this](auto completion, const TBuffers& data) { Write(data, std::move(completion)); }, handler, buffers);
  }

 private:
  struct TWaiter {
    virtual ~TWaiter() = default;
    virtual void Complete(boost::beast::error_code ec) = 0;
  };
  template <class THandler>
  struct THandlerWaiter : TWaiter {
    THandlerWaiter(THandler h, size_t n, executor_type ex) : Handler(std::move(h)), Size(n), Executor(ex) {}
    void Complete(boost::beast::error_code ec) override {
      // Posted: a completion never runs inside the call that started the write.
      auto target = boost::asio::get_associated_executor(Handler, Executor);
      boost::asio::post(target, boost::beast::bind_front_handler(std::move(Handler), ec, ec ? size_t(0) : Size));
    }
    THandler Handler;
    size_t Size;
    executor_type Executor;
  };

  template <class TBuffers, class THandler>
  void Write(const TBuffers& buffers, THandler handler) {
    size_t size = boost::asio::buffer_size(buffers);
    auto waiter = std::make_unique<THandlerWaiter<THandler>>(std::move(handler), size, get_executor());
    if (FError) {
      waiter->Complete(FError);
      return;
    }
    ++FAppends;
    size_t old = FPending.size();
    FPending.resize(old + size);
    boost::asio::buffer_copy(boost::asio::buffer(FPending.data() + old, size), buffers);
    if (!FFlushing && FPending.size() <= kCoalesceLimit) {
      waiter->Complete({});  // runs before the flush: a write it starts joins this one
    } else {
      FWaiter = std::move(waiter);  // done when its bytes have gone out
    }
    ScheduleFlush();
  }

  void ScheduleFlush() {
    if (FFlushScheduled || FFlushing) return;
    FFlushScheduled = true;
    PostFlushStep(FAppends, 0);
  }

  // Waits a turn while the owner has more on its way and keeps adding; a few turns without
  // anything added end the wait.
  void PostFlushStep(uint64_t appendsSeen, int idleTurns) {
    boost::asio::post(get_executor(), [owner = FOwner, this, appendsSeen, idleTurns] {
      auto alive = owner.lock();
      if (!alive) return;
      int idle = FAppends == appendsSeen ? idleTurns + 1 : 0;
      if (!FWaiter && idle < kIdleTurns && FMoreComing && FMoreComing()) {
        PostFlushStep(FAppends, idle);
        return;
      }
      FFlushScheduled = false;
      Flush();
    });
  }

  void Flush() {
    if (FFlushing || FPending.empty()) return;
    FFlushing = true;
    FInFlight.swap(FPending);
    FPending.clear();
    FFlightWaiter = std::move(FWaiter);
    boost::asio::async_write(FNext, boost::asio::buffer(FInFlight), [owner = FOwner, this](boost::beast::error_code ec, size_t) {
      auto alive = owner.lock();
      if (!alive) return;
      FFlushing = false;
      FInFlight.clear();
      if (ec) FError = ec;
      if (auto waiter = std::move(FFlightWaiter)) waiter->Complete(ec);
      if (FError) {
        FPending.clear();
        if (auto waiter = std::move(FWaiter)) waiter->Complete(FError);
        return;
      }
      Flush();
    });
  }

  static constexpr int kIdleTurns = 4;
  TNext FNext;
  std::weak_ptr<void> FOwner;
  std::function<bool()> FMoreComing;
  uint64_t FAppends = 0;
  std::string FPending, FInFlight;
  std::unique_ptr<TWaiter> FWaiter, FFlightWaiter;
  bool FFlushing = false, FFlushScheduled = false;
  boost::beast::error_code FError;
};
