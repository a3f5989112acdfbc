// Sending files to a nearby device on loopback: the happy path with an
// empty file, the receive window closing before the confirmation, the
// receiving user saying the codes differ, a sender whose file changed, and
// a hand-written sender that lies about sizes and digests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/direct/handshake.hpp"
#include "app/nearby/service/test_device.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "runtime/testing.hpp"
#include "seal/pake.hpp"

namespace vumo::app::nearby {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::NearbyFrame;
using runtime::testing::BlockOn;
using testing::Device;
using testing::DeviceOptions;
using testing::Eventually;

// Two devices sharing one fake clock find each other over loopback and run whole sends, with each
// test driving the services and waiting for session states. SendTest uses the service on both
// sides. LyingSenderTest replaces the sender with a bare connection, so that frames the service
// would not produce reach the receiver. Discover has to come before a send that is meant to reach
// the other device, as it opens the receiving window and waits until the target is listed. The
// download folder's exact listing then shows what was published and that no part file stayed.
std::string Slurp(const std::string& path) {
  // A file that cannot be opened also reads as empty, so an empty result does not show that the
  // file exists; DownloadNames does that.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceOptions oa, ob;
    oa.name = "Alpha";
    ob.name = "Beta";
    // A is built first and needs B's port as its target, so that port is chosen up front. A's own
    // port is read from the finished device for B's targets.
    ob.udp_port = testing::FreeUdpPort();
    oa.targets = {ob.udp_port};
    a_ = std::make_unique<Device>(clock_, std::move(oa));
    ob.targets = {a_->udp_port};
    // Reads b_free_ at each call, so a test can change the answer between two sends without
    // rebuilding B.
    ob.free_space = [this](const std::string& dir) -> std::optional<std::uint64_t> {
      std::lock_guard lk(free_mu_);
      free_asked_ = dir;
      return b_free_;
    };
    b_ = std::make_unique<Device>(clock_, std::move(ob));
    src_ = a_->dir + "/src";
    fs::create_directories(src_);
  }
  Device& A() { return *a_; }
  Device& B() { return *b_; }
  std::string Downloads() { return B().dir + "/downloads"; }
  std::string File(const std::string& name, const std::string& body) {
    const std::string p = src_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the path is returned. Calling this again with the same name replaces the contents.
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  // B's window open; A looks for receivers.
  void Discover() {
    B().svc->SetReceiving(true);
    A().svc->Visible("send", 24h);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& d : A().Status().targets) {
        if (d.id == B().svc->ownID()) return true;
      }
      return false;
    }));
  }
  std::vector<std::string> DownloadNames() {
    std::vector<std::string> out;
    // The folder may not exist until the first transfer creates it; with the error code a missing
    // folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Downloads(), ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool BothVerify() { return A().WaitState("verify") && B().WaitState("verify"); }

  // Declared before the devices and therefore destroyed after them.
  runtime::FakeClock clock_;
  std::unique_ptr<Device> a_, b_;
  std::string src_;
  // What B's free-space query answers (none: unknown), and the folder it
  // was last asked about.
  std::mutex free_mu_;
  std::optional<std::uint64_t> b_free_;
  std::string free_asked_;
};

TEST_F(SendTest, TwoFilesOneEmptyArriveAndTheDevicesMayLinkForFiveMinutes) {
  Discover();
  // Three bytes past a round size: in 256 KiB chunks it goes as 256 KiB, 256 KiB and 188 KiB + 3,
  // so both read buffers are used, one of them twice, and the last chunk is uneven.
  std::string big(700 * 1024 + 3, '\0');
  // Random bytes make a swapped or repeated chunk change the digest, which a constant fill would
  // hide.
  crypto::RandomFill(MutByteView(reinterpret_cast<std::uint8_t*>(big.data()), big.size()));
  const std::string p1 = File("photo.JPG", big), p2 = File("empty.txt", "");
  ASSERT_TRUE(A().svc->Send(B().svc->ownID(), {p1, p2}, {}).ok());
  ASSERT_TRUE(BothVerify());
  EXPECT_EQ(A().Code(), B().Code());
  json::Value view = B().Session();
  EXPECT_EQ(view["purpose"], "send");
  // The empty file counts in the list of files but adds nothing to the total.
  EXPECT_EQ(view["total"], static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(view["files"].size(), 2u);
  EXPECT_EQ(A().Session()["vumo_id"], B().svc->ownID());
  A().svc->Confirm(true);
  B().svc->Confirm(true);
  ASSERT_TRUE(A().WaitState("succeeded"));
  ASSERT_TRUE(B().WaitState("succeeded"));
  EXPECT_EQ(DownloadNames(), (std::vector<std::string>{"empty.txt", "photo.JPG"})) << "no part file left";
  EXPECT_EQ(crypto::Sha256Digest(Slurp(Downloads() + "/photo.JPG")), crypto::Sha256Digest(big));
  EXPECT_EQ(Slurp(Downloads() + "/empty.txt"), "");
  // Names are listed in the order sent, unlike the sorted folder listing above.
  EXPECT_EQ(B().Session()["received"], json::Value::parse(R"(["photo.JPG","empty.txt"])"));
  EXPECT_EQ(B().Session()["done"], static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(A().Session()["can_link"], true);
  EXPECT_EQ(B().Session()["can_link"], true);
  EXPECT_TRUE(B().book->List().empty()) << "a send links nothing";

  // The same names again: numbered, nothing replaced.
  ASSERT_TRUE(A().svc->Send(B().svc->ownID(), {p1, p2}, {}).ok());
  ASSERT_TRUE(BothVerify());
  A().svc->Confirm(true);
  B().svc->Confirm(true);
  ASSERT_TRUE(B().WaitState("succeeded"));
  // The number goes in front of the extension, and the first pair keeps its names.
  EXPECT_EQ(DownloadNames(),
            (std::vector<std::string>{"empty (1).txt", "empty.txt", "photo (1).JPG", "photo.JPG"}));

  // For five minutes B takes a link request from A without its panel.
  ASSERT_TRUE(A().svc->Link(B().svc->ownID()).ok());
  ASSERT_TRUE(B().WaitState("incoming"));
  // Ends the link session, so that the next Link is not turned away as busy.
  B().svc->Cancel();
  ASSERT_TRUE(A().WaitState("failed"));
  clock_.Advance(5min);
  // Link itself still returns ok after the five minutes; the refusal comes from B and shows only
  // in A's session.
  ASSERT_TRUE(A().svc->Link(B().svc->ownID()).ok());
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_closed");
}

TEST_F(SendTest, TheWindowClosesBeforeTheReceiverConfirms) {
  Discover();
  ASSERT_TRUE(A().svc->Send(B().svc->ownID(), {File("a.txt", "hello")}, {}).ok());
  ASSERT_TRUE(BothVerify());
  A().svc->Confirm(true);
  // A has confirmed and B has not, so no transfer has begun. Closing the window ends the waiting
  // session on both sides with the same code.
  B().svc->SetReceiving(false);
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_closed");
  ASSERT_TRUE(B().WaitState("failed"));
  EXPECT_EQ(B().Failure(), "nearby_closed");
  EXPECT_TRUE(DownloadNames().empty());
}

TEST_F(SendTest, TheReceiverSaysTheCodesDifferAndMutesTheSender) {
  Discover();
  const std::string p = File("a.txt", "hello");
  ASSERT_TRUE(A().svc->Send(B().svc->ownID(), {p}, {}).ok());
  ASSERT_TRUE(BothVerify());
  B().svc->Confirm(false);
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_declined");
  ASSERT_TRUE(B().WaitState("failed"));
  EXPECT_EQ(B().Failure(), "nearby_declined");
  // Saying no once mutes the sender but does not lock B's service.
  EXPECT_FALSE(B().svc->lockedOut());
  // Send succeeds because A cannot know about the mute. B's refusal then reaches A as the
  // session's failure.
  ASSERT_TRUE(A().svc->Send(B().svc->ownID(), {p}, {}).ok());
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_limit");
}

TEST_F(SendTest, RefusalsOfSendItself) {
  // Nothing has made A visible yet. The target is unknown too, but Send checks its own readiness
  // before it looks the device up, so this is the code returned.
  EXPECT_EQ(A().svc->Send("0123456789abcdef", {File("a.txt", "x")}, {}).error().code(), "nearby_unavailable");
  // Visible on both sides without Discover: the devices list each other while B's window stays
  // closed, which the last case needs.
  A().svc->Visible("screen", 24h);
  B().svc->Visible("screen", 24h);
  ASSERT_TRUE(Eventually([&] { return A().Lists(B().svc->ownID()); }));
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> paths, tokens;
    std::string want;
  };
  // The order follows the checks in Send: tokens, manifest, target, window. B's window is closed
  // throughout, so the first five cases also show that a source error is reported ahead of it.
  const Case cases[] = {
      {"unknown token", B().svc->ownID(), {}, {"00112233445566778899aabbccddeeff"}, "nearby_source"},
      {"missing file", B().svc->ownID(), {src_ + "/nope"}, {}, "nearby_source"},
      {"a folder", B().svc->ownID(), {src_}, {}, "nearby_no_folder"},
      {"a device file", B().svc->ownID(), {"/dev/null"}, {}, "nearby_source"},
      {"no files", B().svc->ownID(), {}, {}, "nearby_no_files"},
      {"unknown device", "00000000000000aa", {File("a.txt", "x")}, {}, "nearby_unknown_device"},
      {"window closed", B().svc->ownID(), {File("a.txt", "x")}, {}, "nearby_not_receiving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = A().svc->Send(c.target, c.paths, c.tokens);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), c.want);
  }
  // None of the refused calls may leave a session behind.
  EXPECT_EQ(A().State(), "");
}

TEST_F(SendTest, ASourceThatChangedFailsTheSenderAndLeavesNoPartFile) {
  Discover();
  const std::string p = File("grow.txt", "12345");
  ASSERT_TRUE(A().svc->Send(B().svc->ownID(), {p}, {}).ok());
  ASSERT_TRUE(BothVerify());
  // The manifest recorded 5 bytes, and A has not confirmed, so the file is not yet open for
  // sending. The 7 bytes found later fail the size check.
  File("grow.txt", "1234567");
  A().svc->Confirm(true);
  B().svc->Confirm(true);
  ASSERT_TRUE(A().WaitState("failed"));
  EXPECT_EQ(A().Failure(), "nearby_changed");
  ASSERT_TRUE(B().WaitState("failed"));
  // B is not told the reason; it only sees the connection end.
  EXPECT_EQ(B().Failure(), "nearby_vumo_left");
  EXPECT_TRUE(DownloadNames().empty());
}

TEST_F(SendTest, WhatDoesNotFitWithTheMarginIsRefusedBeforeAnyByte) {
  Discover();
  const std::string p = File("a.bin", std::string(1000, 'x'));
  // The exact limit: sendRefusal compares with less-than, so this much free space is enough and
  // one byte less is not.
  const std::uint64_t need = 1000 + kSpaceMargin;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> free;
    bool refused;
  };
  const Case cases[] = {
      {"one byte short of the file and the margin", need - 1, true},
      {"nothing free", 0, true},
      {"exactly the file and the margin", need, false},
      {"free space unknown", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(free_mu_);
      b_free_ = c.free;
      // Cleared for each case, so the check at the end shows that B asked about its folder this
      // time and not in an earlier round.
      free_asked_.clear();
    }
    ASSERT_TRUE(A().svc->Send(B().svc->ownID(), {p}, {}).ok());
    if (c.refused) {
      ASSERT_TRUE(A().WaitState("failed"));
      EXPECT_EQ(A().Failure(), "nearby_space");
      EXPECT_EQ(B().State(), "") << "no session on the receiver";
    } else {
      ASSERT_TRUE(BothVerify());
      // Being asked to verify already proves the offer was accepted, so the send is cancelled
      // there and no file is moved.
      B().svc->Cancel();
      ASSERT_TRUE(A().WaitState("failed"));
    }
    {
      std::lock_guard lk(free_mu_);
      EXPECT_EQ(free_asked_, Downloads());
    }
    EXPECT_TRUE(DownloadNames().empty());
    A().svc->Cancel();
  }
}

// --- A sender written by hand, through the whole exchange.

class LyingSenderTest : public SendTest {
 public:
  void Text(const NearbyFrame& f) { ASSERT_TRUE(BlockOn(io_.executor(), testing::WriteText(conn_, f)).ok()); }
  // The result is dropped on purpose: B may refuse the stream and close while this write is still
  // going on.
  void Binary(const std::string& data) {
    (void)BlockOn(io_.executor(),
                  testing::WriteRaw(conn_, runtime::WsType::kBinary, Bytes(data.begin(), data.end())));
  }
  // Runs the exchange up to the transfer, announcing these files.
  void Through(const std::vector<protocol::NearbyFile>& files) {
    auto offer =
        BlockOn(io_.executor(), testing::OfferRaw(nearbyURL("127.0.0.1", B().net.state->listenPort()),
                                                  B().svc->ownID(), me_, "Liar", testing::kRelay, files));
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    conn_ = offer->conn;
    ASSERT_TRUE(B().WaitState("verify"));
    // The hand-written side derives the code on its own, so equal codes show that both ran the
    // same exchange.
    EXPECT_EQ(B().Code(), offer->code);
    // Has to come before the read: B sends its tag only once its user has confirmed, and the read
    // would otherwise wait until it timed out.
    B().svc->Confirm(true);
    auto theirs = BlockOn(io_.executor(), testing::ReadRaw(conn_));
    ASSERT_TRUE(theirs.ok());
    ASSERT_EQ(theirs->t, "tag");
    ASSERT_TRUE(B().WaitState("transfer"));
  }
  void Head(const std::string& name, std::int64_t size) { Text(testing::FileHead(name, size)); }
  void End(const std::string& body) { Text(testing::FileEnd(AsBytes(body))); }

  // Runs the hand-written side's coroutines. conn_ is declared later and so is released before the
  // pool goes away.
  runtime::IoPool io_{1};
  protocol::Identity me_ = protocol::testing::MustNewIdentity();
  runtime::WsConnPtr conn_;
};

TEST_F(LyingSenderTest, LiesAboutSizesAndDigestsPublishNothing) {
  Discover();
  struct Case {
    const char* name;
    std::function<void(LyingSenderTest&)> lie;
    std::string want;
  };
  const Case cases[] = {
      {"more bytes than announced",
       [](LyingSenderTest& t) {
         // Five bytes against four left: the frame is refused before any of it is written.
         t.Head("x.bin", 4);
         t.Binary("12345");
       },
       "nearby_protocol"},
      {"fewer bytes, then the end",
       [](LyingSenderTest& t) {
         // One byte is still due when the end frame arrives, so it is refused as not being data.
         // That its digest matches the three bytes sent does not help.
         t.Head("x.bin", 4);
         t.Binary("123");
         t.End("123");
       },
       "nearby_protocol"},
      {"a wrong digest",
       [](LyingSenderTest& t) {
         // The size is right and all four bytes reach the part file; only the digest comparison
         // keeps it from being published.
         t.Head("x.bin", 4);
         t.Binary("1234");
         t.End("4321");
       },
       "nearby_protocol"},
      {"another name than the manifest's", [](LyingSenderTest& t) { t.Head("../x.bin", 4); },
       "nearby_protocol"},
      {"an empty data message",
       [](LyingSenderTest& t) {
         // An empty frame would leave four bytes due, so it is refused rather than skipped.
         t.Head("x.bin", 4);
         t.Binary("");
       },
       "nearby_protocol"},
      {"the sender goes away mid-file",
       [](LyingSenderTest& t) {
         t.Head("x.bin", 4);
         t.Binary("12");
         // No frame breaks the protocol here, so the failure names the lost peer instead.
         t.conn_->CloseNow();
       },
       "nearby_vumo_left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest is honest in each case; the lies start with the frames after it.
    Through({{"x.bin", 4}});
    c.lie(*this);
    ASSERT_TRUE(B().WaitState("failed"));
    EXPECT_EQ(B().Failure(), c.want);
    // Holds as soon as the failed state is seen, because receiveFiles has returned, and removed
    // its part file, before transfer calls finish.
    EXPECT_TRUE(DownloadNames().empty()) << "no file, no part file";
    if (conn_) conn_->CloseNow();
    B().svc->Cancel();
    // Opens the window again for the next case's offer.
    B().svc->SetReceiving(true);
  }
}

TEST_F(LyingSenderTest, UnsafeManifestsAreRefusedBeforeAnySession) {
  Discover();
  std::vector<protocol::NearbyFile> many(101, {"a", 1});
  // Distinct names, f0 to f100, so that the number of files is what is wrong and not a repeated
  // name.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  // One flaw per manifest: too many files, one byte over 4 GiB, names that climb out or start at
  // the root, a zero byte, an overlong name, and no files. The explicit length 3 keeps the zero
  // byte in the string.
  const std::vector<std::vector<protocol::NearbyFile>> cases = {
      many,
      {{"big", (std::int64_t{4} << 30) + 1}},
      {{"../x", 1}},
      {{"/x", 1}},
      {{"a/../../x", 1}},
      {{std::string("a\0b", 3), 1}},
      {{std::string(300, 'n'), 1}},
      {},
  };
  for (const auto& files : cases) {
    SCOPED_TRACE(files.empty() ? "none" : files[0].name);
    clock_.Advance(10min);
    auto d = BlockOn(io_.executor(), testing::DialRaw(nearbyURL("127.0.0.1", B().net.state->listenPort())));
    ASSERT_TRUE(d.ok());
    conn_ = d->conn;
    // Built by hand because OfferRaw returns only an error when no reply comes, and the connection
    // is needed below to look at the close.
    NearbyFrame req;
    req.t = "request";
    req.v = 1;
    req.purpose = "send";
    req.to = B().svc->ownID();
    req.card = me_.Card("Liar");
    req.relay = testing::kRelay;
    // Filler of 32 bytes. The request is refused before any commitment is opened, so its value
    // does not matter.
    req.commit = Bytes(32, 7);
    req.files = files;
    Text(req);
    // The read has to come first: it runs until the close arrives, and only then are the peer's
    // code and reason known.
    auto next = BlockOn(io_.executor(), testing::ReadRaw(conn_));
    EXPECT_FALSE(next.ok());
    auto close = conn_->PeerClose();
    ASSERT_TRUE(close.has_value());
    // 1008 is the WebSocket close code for a policy violation; the reason text carries the
    // service's own error code.
    EXPECT_EQ(close->code, 1008);
    EXPECT_EQ(close->reason, "nearby_protocol");
    EXPECT_EQ(B().State(), "");
  }
}

}  // namespace
}  // namespace vumo::app::nearby
