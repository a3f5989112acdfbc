// Whatever the other device sends on a link, the session must neither crash
// nor keep what it should not: each input is a run of messages, each a
// 2-byte big-endian length and that many bytes, fed to a live session whose
// incoming streams are read to their end. Afterwards every stream is gone
// and no queued byte is left counted.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "app/mux/frame.hpp"
#include "app/mux/memory_carrier.hpp"
#include "app/mux/session.hpp"
#include "app/mux/stream.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

namespace {

using namespace vumo;
using namespace vumo::app::mux;
namespace asio = boost::asio;

void Check(bool ok) {
  if (!ok) std::abort();
}

runtime::IoPool& Pool() {
  static auto* pool = new runtime::IoPool(2);
  return *pool;
}

// The frame walker alone: whole frames cover the message exactly.
void WalkFrames(ByteView msg) {
  FrameReader r(msg);
  std::size_t covered = 0;
  for (;;) {
    FrameReader::Step s = r.Next();
    if (s == FrameReader::Step::kEnd) {
      Check(covered == msg.size());
      return;
    }
    if (s == FrameReader::Step::kMalformed) {
      Check(covered < msg.size());
      return;
    }
    Check(r.frame().payload.size() <= kMaxPayload);
    covered += kFrameHeader + r.frame().payload.size();
    Check(covered <= msg.size());
  }
}

asio::awaitable<void> Drain(MuxStreamPtr s, std::shared_ptr<std::atomic<int>> readers) {
  Bytes buf(7000);
  for (;;) {
    auto r = co_await s->Read(MutByteView(buf));
    if (r.error || r.eof) break;
    // Answer a little, so that writes and credit are exercised too.
    if (r.bytes > 0 && buf[0] == 'w') (void)co_await s->Write(ByteView(buf).first(r.bytes));
  }
  s->Close();
  readers->fetch_sub(1);
}

asio::awaitable<void> AcceptAll(MuxSessionPtr s, std::shared_ptr<std::atomic<int>> readers) {
  for (;;) {
    auto in = co_await s->incoming().Accept(runtime::Context::Background());
    if (!in.ok()) break;
    readers->fetch_add(1);
    asio::co_spawn(Pool().executor(), Drain(*in, readers), asio::detached);
  }
  readers->fetch_sub(1);
}

// What the session writes is read and thrown away.
asio::awaitable<void> Discard(std::shared_ptr<MemoryCarrier> end, std::shared_ptr<std::atomic<int>> readers) {
  Bytes buf;
  while ((co_await end->ReadBinary(runtime::Context::Background(), buf)).ok()) {
  }
  readers->fetch_sub(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i + 2 <= size;) {
    std::size_t n = GetU16BE(data + i);
    i += 2;
    n = std::min(n, size - i);
    messages.emplace_back(data + i, data + i + n);
    i += n;
  }
  for (const auto& m : messages) WalkFrames(m);

  auto ex = Pool().executor();
  auto [mine, theirs] = MakeMemoryCarrierPair(64u << 20);
  runtime::testing::Slot<bool> closed;
  auto s = newMuxSession(ex, mine, "peer-device-id00", "lan", size % 2 == 0, nullptr,
                         [&closed](const MuxSessionPtr&) { closed.Set(true); });
  auto readers = std::make_shared<std::atomic<int>>(2);
  s->start();
  asio::co_spawn(ex, AcceptAll(s, readers), asio::detached);
  asio::co_spawn(ex, Discard(theirs, readers), asio::detached);
  for (const auto& m : messages) {
    Status st = runtime::testing::BlockOn(ex, theirs->WriteBinary(runtime::Context::Background(), m));
    if (!st.ok()) break;
  }
  // A quiet peer that goes away: the session ends with the carrier.
  theirs->CloseNow();
  Check(closed.WaitFor(std::chrono::seconds(30)));
  for (int i = 0; i < 3000 && readers->load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Check(readers->load() == 0);
  Check(!s->alive());
  Check(s->streamCount() == 0);
  Check(s->pendingBytes() == 0);
  return 0;
}
