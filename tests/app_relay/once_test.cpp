// One-time transfers between two application objects in this process
// through a vumo-relay process: the thirteen-digit code over the relay's
// pairing envelopes, then a sealed link on the relay pipe both derive, with
// frames both ways. The relay's observation log shows no plaintext: neither
// the secret digits nor what the frames carry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/once/once.hpp"
#include "app/pairing/pairing.hpp"
#include "fixture.hpp"

namespace vumo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::once::OnceLink;
using app::once::OnceManager;
using app::once::Session;
using app::testing::Eventually;

// Starts each data payload in Trade, so one search of the relay's log at the end of the first test
// covers both directions.
constexpr std::string_view kMarker = "MARKER-kq81";

// A file that cannot be opened gives an empty string here, not an error, so a caller must check
// for that case itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the digits in order and drops everything else, so "12-34" gives "1234" and a search does
// not depend on how the code is grouped for display.
std::string Digits(const std::string& code) {
  std::string d;
  for (char c : code) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

// Each side sends a control frame naming a file and a data frame, and reads
// the other's; both then count as delivered.
asio::awaitable<std::string> Trade(OnceManager& m, std::shared_ptr<Session> s, OnceLink& link) {
  // The same coroutine runs on both devices; only the role in the names and payloads tells the two
  // directions apart.
  const std::string mine = s->role;
  const protocol::OnceFrame named{.t = "manifest", .files = {{"name-zqxv-" + mine + ".txt", 11}}};
  // Both sides write their two frames before reading, control first. The reads below rely on that
  // order.
  if (!(co_await link.control(named)).ok()) co_return "once_dropped";
  const std::string payload = std::string(kMarker) + " from " + mine;
  if (!(co_await link.data(AsBytes(payload))).ok()) co_return "once_dropped";
  auto control = co_await link.next(s->ctx, 45s);
  if (!control.ok()) co_return control.error().code();
  auto data = co_await link.next(s->ctx, 45s);
  if (!data.ok()) co_return data.error().code();
  const std::string theirs = mine == "sender" ? "receiver" : "sender";
  // The size is tested before files[0] is touched, so an empty list ends as a protocol error and
  // not as an out-of-range access.
  if (control->frame.t != "manifest" || control->frame.files.size() != 1 ||
      control->frame.files[0].name != "name-zqxv-" + theirs + ".txt")
    co_return "once_protocol";
  if (std::string(data->data.begin(), data->data.end()) != std::string(kMarker) + " from " + theirs)
    co_return "once_protocol";
  m.progress(*s, s->total, true);
  m.succeed(s);
  co_return co_await m.settle(s, link);
}

class AppOnceTest : public app::testing::AppRelayFixture {
 protected:
  // Wiring and device name are set before Start. The checks here are EXPECT, because gtest's
  // ASSERT macros return without a value and cannot be used in a function that returns a
  // reference.
  app::testing::AppDevice& Device(const std::string& name) {
    auto& d = Make(name, std::function<void(app::Wiring&, app::testing::AppDevice&)>(
                             [](app::Wiring& w, app::testing::AppDevice&) {
                               w.pairing = [](app::App& a) { return app::pairing::NewAppPairing(a); };
                               w.once = [](app::App& a) { return app::once::NewAppOnce(a, Trade, Trade); };
                             }));
    EXPECT_TRUE(d.app->settings().Update(app::SettingsUpdate{.device_name = name}).ok());
    Start(d);
    EXPECT_TRUE(Eventually([&] { return d.relay().Status().word == "online"; }));
    return d;
  }
  // A cast to a reference throws std::bad_cast if the wired service is another type, so wrong
  // wiring cannot pass as null.
  static OnceManager& Once(app::testing::AppDevice& d) { return dynamic_cast<OnceManager&>(d.app->once()); }
  // Gives "" while there is no status, so Eventually can poll it at any time. Code that
  // dereferences Status() directly first waits for a state.
  static std::string State(app::testing::AppDevice& d) {
    auto v = Once(d).Status();
    return v ? v->state : "";
  }
};

TEST_F(AppOnceTest, TwoDevicesMeetByCodeOnASealedLinkAndTheRelaySeesNoPlaintext) {
  char obs[] = "/tmp/vumo-app-once-observe-XXXXXX";
  // mkstemp creates the file and writes the final name over the X's in obs, so it has to run
  // before obs is passed to the relay.
  int fd = ::mkstemp(obs);
  ASSERT_GE(fd, 0);
  ::close(fd);
  RestartRelay({"--observe", obs});
  auto& a = Device("alpha");
  auto& b = Device("beta");

  ASSERT_TRUE(Once(a).beginSend({{"a.txt", 11}}, 11, {}, nullptr).ok());
  ASSERT_TRUE(Eventually([&] { return State(a) == "showing"; })) << State(a);
  // Copied now because the digits are needed again for the log search, after the transfer is over.
  const std::string code = Once(a).Status()->code;
  // Code pairing waits while the code is shown.
  vumo::Status paired = Block(a.app->pairing().Start(runtime::Context::Root()));
  ASSERT_FALSE(paired.ok());
  EXPECT_EQ(paired.error().code(), "once_code_active");

  ASSERT_TRUE(Once(b).Receive(code).ok());
  ASSERT_TRUE(Eventually([&] { return State(a) == "succeeded" && State(b) == "succeeded"; }))
      << State(a) << " " << State(b) << " " << Once(a).Status()->error << Once(b).Status()->error;
  EXPECT_EQ(Once(a).Status()->vumo_name, "beta");
  EXPECT_EQ(Once(b).Status()->vumo_name, "alpha");

  // Both offer to link: each device lands in the other's book.
  Once(a).Link();
  Once(b).Link();
  ASSERT_TRUE(Eventually([&] { return a.app->vumos().Known(b.id()) && b.app->vumos().Known(a.id()); }));
  EXPECT_TRUE(
      Eventually([&] { return Once(a).Status()->link == "linked" && Once(b).Status()->link == "linked"; }));

  // Both devices stop before the log is read, so neither adds traffic after the copy is taken.
  Stop(a);
  Stop(b);
  const std::string seen = ReadAll(obs);
  ::unlink(obs);
  // Shows that the log really was written and read: the absence checks below would also hold for
  // an empty string.
  EXPECT_NE(seen.find("pair_join"), std::string::npos);
  // Searches for the eight digits at indexes 4 to 11, leaving out the first four and the last of
  // the thirteen: 0123456789012 would be searched as 45678901.
  EXPECT_EQ(seen.find(Digits(code).substr(4, 8)), std::string::npos);
  EXPECT_EQ(seen.find("zqxv"), std::string::npos);
  EXPECT_EQ(seen.find(kMarker), std::string::npos);
}

// The real file exchange, with the relay cutting the first pipe in the
// middle of the file: the next link resumes from the receiver's part file
// and the whole file's SHA-256 still holds.
TEST_F(AppOnceTest, AFileCutMidwayResumesAndArrivesWhole) {
  // The cut at 1572864 bytes (1.5 MiB) falls inside the 5 MiB file made below. Limiting the fault
  // to one pipe lets the second link finish, which the count of two pulls relies on.
  RestartRelay({"--pipe-fault", "cut=1572864", "--pipe-fault", "pipes=1"});
  auto files = [](app::Wiring& w, app::testing::AppDevice&) {
    w.pairing = [](app::App& a) { return app::pairing::NewAppPairing(a); };
    w.once = [](app::App& a) { return app::once::NewAppOnce(a); };
  };
  auto& a = Make("alpha", std::function<void(app::Wiring&, app::testing::AppDevice&)>(files));
  auto& b = Make("beta", std::function<void(app::Wiring&, app::testing::AppDevice&)>(files));
  const std::string downloads = SourceDir() + "/downloads";
  ASSERT_TRUE(b.app->settings().Update(app::SettingsUpdate{.download_dir = downloads}).ok());
  for (auto* d : {&a, &b}) {
    Start(*d);
    ASSERT_TRUE(Eventually([&] { return d->relay().Status().word == "online"; }));
  }
  std::string content(5u << 20, '\0');
  // The byte depends on its position (0 at index 0, 0xBB at index 1). With one repeated value, a
  // piece written at the wrong offset could still compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string source = SourceDir() + "/resume.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before Send is given its path.
  std::ofstream(source, std::ios::binary) << content;

  vumo::Status sent = Once(a).Send({source}, {});
  ASSERT_TRUE(sent.ok()) << sent.error().code();
  ASSERT_TRUE(Eventually([&] { return State(a) == "showing"; })) << State(a);
  ASSERT_TRUE(Once(b).Receive(Once(a).Status()->code).ok());
  ASSERT_TRUE(Eventually([&] { return State(b) == "review"; })) << State(b);
  // The receiver stays in "review" until it is answered; the first test has no such step because
  // Trade replaces the file exchange.
  Once(b).Answer(true);
  ASSERT_TRUE(Eventually([&] { return State(a) == "succeeded" && State(b) == "succeeded"; }))
      << State(a) << " " << State(b) << " " << Once(a).Status()->error << Once(b).Status()->error;
  EXPECT_EQ(Once(b).Status()->received, std::vector<std::string>{"resume.bin"});
  EXPECT_EQ(ReadAll(downloads + "/resume.bin"), content);
  // The second link asked for the rest only.
  std::vector<long long> offsets;
  // The receiver's own log tells where each pull began, one line per pull.
  std::istringstream log(b.sink->Text());
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("msg=\"one-time pull\"");
    if (at == std::string::npos) continue;
    const auto off = line.find("offset=", at);
    ASSERT_NE(off, std::string::npos) << line;
    // Skips the seven characters of "offset="; stoll then stops at the first character that is not
    // a digit.
    offsets.push_back(std::stoll(line.substr(off + 7)));
  }
  // An ASSERT, because both elements are indexed next. Two pulls mean the first attempt and
  // exactly one resume.
  ASSERT_EQ(offsets.size(), 2u) << b.sink->Text();
  EXPECT_EQ(offsets[0], 0);
  // Only the range is checked, more than 0 and less than 5242880: part of the file was kept and
  // part was still to come.
  EXPECT_GT(offsets[1], 0);
  EXPECT_LT(offsets[1], static_cast<long long>(content.size()));
  std::size_t parts = 0;
  // Each comparison adds 0 or 1, so the sum counts part files left beside the finished download.
  for (auto& e : std::filesystem::directory_iterator(downloads)) parts += e.path().extension() == ".vumopart";
  EXPECT_EQ(parts, 0u);
}

}  // namespace
}  // namespace vumo
