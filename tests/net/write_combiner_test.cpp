// The write combiner over a next layer that records every write and completes it when told.
#include "net/write_combiner.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;
using boost::beast::error_code;

namespace {

class TRecordingStream {
 public:
  using executor_type = asio::io_context::executor_type;
  using socket_type = int;  // what TLS would ask for; not used here

  explicit TRecordingStream(asio::io_context* io) : FIo(io) {}
  executor_type get_executor() { return FIo->get_executor(); }
  socket_type& socket() { return FSocket; }

  template <class TBuffers, class THandler>
  void async_write_some(const TBuffers& buffers, THandler&& handler) {
    std::string bytes(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(bytes), buffers);
    Writes.push_back(bytes);
    Pending.push_back([h = std::move(handler), n = bytes.size()](error_code ec) mutable { h(ec, ec ? 0 : n); });
    if (!Hold) Complete({});
  }
  template <class TBuffers, class THandler>
  void async_read_some(const TBuffers&, THandler&&) {}

  // Completes the oldest write still open.
  void Complete(error_code ec) {
    auto done = std::move(Pending.front());
    Pending.pop_front();
    asio::post(*FIo, [done = std::move(done), ec]() mutable { done(ec); });
  }

  std::vector<std::string> Writes;
  std::deque<std::function<void(error_code)>> Pending;
  bool Hold = false;

 private:
  asio::io_context* FIo;
  socket_type FSocket = 0;
};

class WriteCombiner : public ::testing::Test {
 protected:
  void SetUp() override {
    Layer.SetOwner(Owner, [this] { return MoreComing; });
  }
  // Writes text; the completion records its result.
  void Write(const std::string& text, std::function<void()> then = nullptr) {
    Layer.async_write_some(asio::buffer(Keep(text)), [this, then](error_code ec, size_t n) {
      Results.push_back(ec ? "error " + ec.message() : std::to_string(n));
      if (then) then();
    });
  }
  const std::string& Keep(const std::string& text) {
    Kept.push_back(std::make_unique<std::string>(text));
    return *Kept.back();
  }
  std::vector<std::string>& Writes() { return Layer.next_layer().Writes; }
  // Runs everything that is ready (the context stops whenever it runs out of work).
  void Turn() {
    Io.restart();
    Io.poll();
  }

  asio::io_context Io;
  TWriteCombiner<TRecordingStream> Layer{&Io};
  std::shared_ptr<int> Owner = std::make_shared<int>(0);
  bool MoreComing = false;
  std::vector<std::string> Results;
  std::vector<std::unique_ptr<std::string>> Kept;
};

TEST_F(WriteCombiner, ABurstLeavesInOneWrite) {
  // Each write started from the completion of the one before, as TLS and the frames do.
  MoreComing = true;
  Write("reply,", [&] { Write("closing,", [&] {
    MoreComing = false;
    Write("last");
  }); });
  Turn();
  EXPECT_EQ(Writes(), std::vector<std::string>{"reply,closing,last"});
  EXPECT_EQ(Results, (std::vector<std::string>{"6", "8", "4"}));
}

TEST_F(WriteCombiner, AWriteAloneLeavesAtOnce) {
  Write("one");
  Turn();
  EXPECT_EQ(Writes(), std::vector<std::string>{"one"});
  // Nothing more is on its way for long: it goes out after a few turns all the same.
  MoreComing = true;
  Write("two");
  Turn();
  EXPECT_EQ(Writes(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Results, (std::vector<std::string>{"3", "3"}));
}

TEST_F(WriteCombiner, PastTheLimitAWriteWaitsForTheSocket) {
  auto& socket = Layer.next_layer();
  socket.Hold = true;
  std::string big(TWriteCombiner<TRecordingStream>::kCoalesceLimit + 1, 'b');
  Write(big);
  Turn();
  ASSERT_FALSE(Writes().empty());
  EXPECT_TRUE(Results.empty()) << "completed before the socket took the bytes";
  // A writer that comes meanwhile waits too, and its bytes follow in the next write.
  Write("next");
  Turn();
  size_t written = 0;
  while (Results.empty() && !socket.Pending.empty()) {
    written += Writes().back().size();
    socket.Complete({});
    Turn();
  }
  EXPECT_EQ(Results, std::vector<std::string>{std::to_string(big.size())});
  EXPECT_EQ(written, big.size());
  ASSERT_EQ(socket.Pending.size(), 1u);
  EXPECT_EQ(Writes().back(), "next");
  socket.Complete({});
  Turn();
  EXPECT_EQ(Results.size(), 2u);
}

TEST_F(WriteCombiner, AFailedWriteFailsTheWaitingWriterAndEveryLaterOne) {
  Layer.next_layer().Hold = true;
  Write(std::string(TWriteCombiner<TRecordingStream>::kCoalesceLimit + 1, 'x'));
  Turn();
  Layer.next_layer().Complete(asio::error::broken_pipe);
  Turn();
  Write("later");
  Turn();
  ASSERT_EQ(Results.size(), 2u);
  EXPECT_EQ(Results[0].rfind("error ", 0), 0u);
  EXPECT_EQ(Results[1].rfind("error ", 0), 0u);
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(WriteCombiner, NothingRunsOnceTheOwnerIsGone) {
  Write("orphan");
  Owner.reset();
  Turn();
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
