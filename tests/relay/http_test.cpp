// The relay's HTTP calls as devices make them: every status and code.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.hpp"

namespace vumo::relay::testing {
namespace {

// Each test starts its own relay, since the command-line flags under test differ from one to the
// next.
class RelayHttpTest : public RelayFixture {};

TEST_F(RelayHttpTest, InfoIsUnsignedAndUnknownPathsHaveNoCode) {
  // Values unlikely to be defaults show that the limits in the answer come from these flags.
  StartRelay({"--quota", "5000", "--max-pipes", "7"});
  auto info = Http("127.0.0.1", port(), "GET", "/v1/info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.content_type, "application/json");
  auto v = info.Json();
  EXPECT_EQ(v["registration"], "open");
  EXPECT_EQ(v["invites"], true);
  EXPECT_FALSE(v.contains("wake"));
  EXPECT_EQ(v["limits"]["daily_quota_bytes"], 5000);
  EXPECT_EQ(v["limits"]["max_pipes"], 7);

  auto d = NewDevice();
  // The calls are signed by a registered device, so a 404 here cannot be the one for an unknown
  // device. Known paths with the wrong method must give 405, and paths that do not exist 404.
  for (auto [method, path, status] :
       std::vector<std::tuple<std::string, std::string, int>>{{"GET", "/v1/nothing", 404},
                                                              {"GET", "/", 404},
                                                              {"POST", "/v1/info", 405},
                                                              {"GET", "/v1/register", 405},
                                                              {"POST", "/v1/observed", 405},
                                                              {"GET", "/v1/device", 405},
                                                              {"PUT", "/v1/invites", 405}}) {
    auto r = Call(d, method, path);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << r.error;
    // The empty code is what separates a wrong address from refusals such as device_unknown, which
    // also come with status 404.
    EXPECT_EQ(r.Code(), "") << method << " " << path;
  }
  // A WebSocket path asked for without the upgrade.
  auto r = Call(d, "GET", "/v1/control");
  // The path and signature are good and only the upgrade is absent, so the refusal must be about
  // that and carry a code.
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(r.Code(), "upgrade_required");
}

TEST_F(RelayHttpTest, SignedHeaderIsChecked) {
  StartRelay();
  auto a = NewDevice("A");
  auto b = NewDevice("B");
  auto stranger = TestDevice::New("stranger");
  // One timestamp serves both headers spliced below, so that they differ in device and signature
  // but not in time.
  auto now = UnixNow();
  // A header naming A but signed by B: a foreign signature.
  std::string foreign = a.AuthAt("GET", "/v1/limits", now);
  // Keeps A's header up to and including its last space, then appends what follows the last space
  // in B's header. The result has A's id and time with B's signature.
  foreign = foreign.substr(0, foreign.rfind(' ') + 1) +
            b.AuthAt("GET", "/v1/limits", now).substr(foreign.rfind(' ') + 1);
  struct Case {
    std::string name, header;
    int status;
    std::string code;
  };
  // Every header is sent with GET /v1/limits. The clock cases bound the accepted window without
  // fixing its exact size: 60 seconds behind passes, while 600 ahead and 3600 behind are expired.
  // A correctly signed header from a device that never registered gives 404 rather than 401, so a
  // client can tell "register first" from "signature refused".
  std::vector<Case> cases = {
      {"missing", "", 401, "auth_missing"},
      {"garbage", "Bearer xyz", 401, "auth_invalid"},
      {"missing signature", "Vumo " + a.id() + " " + std::to_string(now), 401, "auth_invalid"},
      {"unknown device", stranger.Auth("GET", "/v1/limits"), 404, "device_unknown"},
      {"an hour old", a.AuthAt("GET", "/v1/limits", now - 3600), 401, "auth_expired"},
      {"ten minutes ahead", a.AuthAt("GET", "/v1/limits", now + 600), 401, "auth_expired"},
      {"foreign signature", foreign, 401, "auth_invalid"},
      {"other path", a.Auth("GET", "/v1/observed"), 401, "auth_invalid"},
      {"other method", a.Auth("POST", "/v1/limits"), 401, "auth_invalid"},
      {"a minute off", a.AuthAt("GET", "/v1/limits", now - 60), 200, ""},
  };
  for (const auto& c : cases) {
    // Uses Http directly because Call would sign a correct header of its own.
    auto r = Http("127.0.0.1", port(), "GET", "/v1/limits", "", c.header);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Code(), c.code) << c.name;
  }
  // Devices send identical requests within one second: the same header twice is fine.
  auto h = a.Auth("GET", "/v1/observed");
  EXPECT_EQ(Http("127.0.0.1", port(), "GET", "/v1/observed", "", h).status, 200);
  EXPECT_EQ(Http("127.0.0.1", port(), "GET", "/v1/observed", "", h).status, 200);
  // The query is not part of the signed path.
  EXPECT_EQ(Http("127.0.0.1", port(), "GET", "/v1/observed?x=1", "", h).status, 200);
}

TEST_F(RelayHttpTest, OpenRegistration) {
  StartRelay();
  auto d = TestDevice::New("Laptop");
  auto r = RegisterRaw(d);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["id"], d.id());
  // No invitation was used, so the field is left out rather than sent empty.
  EXPECT_FALSE(r.Json().contains("invite_id"));
  // Registering again is harmless.
  EXPECT_EQ(RegisterRaw(d).status, 200);

  auto other = TestDevice::New("Other");
  // The valid body from which the two broken cards are copied, so that each copy has one fault
  // only.
  json::Value good = {{"card", json::ToJson(other.card())}, {"join_key", ""}};
  auto bad_card = good;
  // Swaps the first character of the id for one sure to differ: 'a' becomes 'b', anything else
  // becomes 'a'. The length stays the same, so the id still looks plausible but no longer belongs
  // to the key.
  bad_card["card"]["id"] = std::string(other.id()).replace(0, 1, other.id()[0] == 'a' ? "b" : "a");
  auto bad_name = good;
  bad_name["card"]["name"] = " padded ";
  struct Case {
    std::string name, body, auth;
    int status;
    std::string code;
  };
  // The first four cases carry a valid signature by the device itself, so their refusal comes from
  // the body. The last three send the good body, so theirs comes from the header. In "signed by
  // another device" the signer d is registered, yet it may not register a card that is not its
  // own.
  std::vector<Case> cases = {
      {"not json", "{\"card\":", other.Auth("POST", "/v1/register"), 400, "bad_request"},
      {"wrong type", R"({"card":[]})", other.Auth("POST", "/v1/register"), 400, "bad_request"},
      {"id not of the key", json::Dump(bad_card), other.Auth("POST", "/v1/register"), 400, "card_invalid"},
      {"bad name", json::Dump(bad_name), other.Auth("POST", "/v1/register"), 400, "card_invalid"},
      {"signed by another device", json::Dump(good), d.Auth("POST", "/v1/register"), 401, "auth_invalid"},
      {"expired", json::Dump(good), other.AuthAt("POST", "/v1/register", UnixNow() - 900), 401,
       "auth_expired"},
      {"unsigned", json::Dump(good), "", 401, "auth_missing"},
  };
  for (const auto& c : cases) {
    auto res = Http("127.0.0.1", port(), "POST", "/v1/register", c.body, c.auth);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.Code(), c.code) << c.name;
  }
  // None of the refused attempts registered the device.
  EXPECT_EQ(Call(other, "GET", "/v1/limits").Code(), "device_unknown");

  // Bodies beyond the limit are refused before they are read whole.
  std::string huge = "{\"card\":\"" + std::string(100000, 'x') + "\"}";
  // The body is well-formed JSON of 100,011 bytes: 9 before the filler, 100,000 of filler and 2
  // after it. The signature is valid too, which leaves the size as the reason for 413.
  auto big = Http("127.0.0.1", port(), "POST", "/v1/register", huge, other.Auth("POST", "/v1/register"));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Code(), "too_large");
}

TEST_F(RelayHttpTest, PasswordAndInvitationOnlyRegistration) {
  // The random suffix keeps test runs on one machine from sharing a key file.
  auto key_file = std::filesystem::temp_directory_path() / ("vumo-join-key-" + RandomHex(6));
  { std::ofstream(key_file) << "s3cret pass\n"; }
  StartRelay({"--registration", "password", "--join-key-file", key_file.string()});
  // The file goes away before the first registration, so the checks below also show that the relay
  // needs it only while starting.
  std::filesystem::remove(key_file);
  EXPECT_EQ(Http("127.0.0.1", port(), "GET", "/v1/info").Json()["registration"], "password");
  auto d = TestDevice::New("D");
  // The file ends in a newline, yet "s3cret pass" is accepted further down, so the line end is not
  // part of the key. The key a device sends is compared as it stands: with a trailing space it is
  // refused.
  for (std::string wrong : {"", "s3cret", "s3cret pass "}) {
    auto r = RegisterRaw(d, wrong);
    EXPECT_EQ(r.status, 403) << wrong;
    EXPECT_EQ(r.Code(), "join_key_invalid");
  }
  EXPECT_EQ(RegisterRaw(d, "s3cret pass").status, 200);
  // Once registered, the device registers again without the key.
  EXPECT_EQ(RegisterRaw(d).status, 200);
  // An invitation lets a device in without the key.
  auto [token, hash] = NewToken();
  // The relay is given only the hash; the token itself goes to the guest, who presents it when
  // registering.
  ASSERT_EQ(Call(d, "POST", "/v1/invites", json::Dump({{"token_hash", hash}})).status, 200);
  auto guest = TestDevice::New("Guest");
  auto r = RegisterRaw(guest, "", token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["inviter"]["id"], d.id());

  // Registration mode is a start-up flag, so testing the next mode takes a new process.
  relay_->Stop();
  relay_ =
      std::make_unique<RelayProcess>(VUMO_RELAY_BIN, std::vector<std::string>{"--registration", "invite"});
  ASSERT_TRUE(relay_->Start().ok());
  EXPECT_EQ(Http("127.0.0.1", port(), "GET", "/v1/info").Json()["registration"], "invite");
  // In this mode a join key does not help, whatever it says; the code is the same as for a wrong
  // password.
  EXPECT_EQ(RegisterRaw(TestDevice::New("X"), "anything").Code(), "join_key_invalid");
}

TEST_F(RelayHttpTest, MaxDevices) {
  StartRelay({"--max-devices", "2"});
  // This device and the unnamed one after it fill both places, so the third meets a full registry.
  auto a = NewDevice();
  NewDevice();
  auto r = RegisterRaw(TestDevice::New("third"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Code(), "registry_full");
  EXPECT_EQ(RegisterRaw(a).status, 200);  // a known device still may
}

// Open registration makes devices free, so one address may add only so
// many an hour; devices it already registered come back freely, and other
// addresses are not held back.
TEST_F(RelayHttpTest, NewDevicesPerAddressAreLimited) {
  StartRelay({"--registrations-per-address", "3"});
  std::vector<TestDevice> made;
  // Uses up the whole allowance of the IPv4 loopback address, which is where NewDevice connects
  // from.
  for (int i = 0; i < 3; ++i) made.push_back(NewDevice("D" + std::to_string(i)));
  auto refused = RegisterRaw(TestDevice::New("one too many"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Code(), "too_many_attempts");
  // An invitation does not open the way either.
  auto [token, hash] = NewToken();
  ASSERT_EQ(Call(made[0], "POST", "/v1/invites", json::Dump({{"token_hash", hash}})).status, 200);
  auto invited = RegisterRaw(TestDevice::New("invited"), "", token);
  EXPECT_EQ(invited.status, 429);
  EXPECT_EQ(invited.Code(), "too_many_attempts");
  // The allowance counts new devices, so a repeat by a known one passes even when it is spent.
  EXPECT_EQ(RegisterRaw(made[1]).status, 200) << "a known device registers again";
  // The request is built by hand because Call connects over IPv4. Over IPv6 loopback the relay
  // sees a different address, with an allowance of its own.
  auto elsewhere = TestDevice::New("elsewhere");
  json::Value body = {{"card", json::ToJson(elsewhere.card())}, {"join_key", ""}};
  auto r =
      Http("::1", port(), "POST", "/v1/register", json::Dump(body), elsewhere.Auth("POST", "/v1/register"));
  EXPECT_EQ(r.status, 200) << r.body;
}

// An idle TCP connection that never sends a byte, or -1.
int IdleConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Socket addresses hold the port in network byte order, hence htons here and htonl for the
  // address.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

// One client holding idle connections cannot keep others from being served:
// beyond its share its new connections are dropped, other addresses are
// answered, and a slot it gives back is its own again.
TEST_F(RelayHttpTest, OpenConnectionsPerAddressAreCapped) {
  StartRelay({"--max-connections-per-address", "4"});
  std::vector<int> idle;
  // Four idle sockets take the full share of the IPv4 loopback address. The assertion matters:
  // with a failed connect there would be a free slot and the next check would mean nothing.
  for (int i = 0; i < 4; ++i) {
    idle.push_back(IdleConnection(port()));
    ASSERT_GE(idle.back(), 0);
  }
  auto over = Http("127.0.0.1", port(), "GET", "/v1/info");
  // Status 0 stands for no HTTP answer at all: the connection is dropped, not refused with an
  // error reply.
  EXPECT_EQ(over.status, 0) << "a fifth connection from the same address is served";
  EXPECT_EQ(Http("::1", port(), "GET", "/v1/info").status, 200);
  ::close(idle.back());
  // Removes the closed descriptor from the list, or the loop at the end would close its number a
  // second time, when it may already belong to something else.
  idle.pop_back();
  // The relay gives the slot back once it has seen the close.
  bool served = false;
  // The relay learns of the close in its own time, so this polls: at most 200 tries with 50 ms
  // between them, about 10 seconds of waiting. Three sockets stay open, so each try needs exactly
  // the slot that was given back.
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    served = Http("127.0.0.1", port(), "GET", "/v1/info").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  for (int fd : idle) ::close(fd);
}

TEST_F(RelayHttpTest, InvitationsCreateListRevoke) {
  StartRelay({"--invite-max-open", "3"});
  auto d = NewDevice();
  auto [token, hash] = NewToken();
  auto created = Call(d, "POST", "/v1/invites", json::Dump({{"token_hash", hash}, {"ttl_seconds", 3600}}));
  ASSERT_EQ(created.status, 200) << created.body;
  auto info = created.Json();
  EXPECT_EQ(info["state"], "open");
  EXPECT_EQ(info["id"].get<std::string>().size(), 32u);
  // Compares the two times with each other, not with the test's clock, so the result is exact.
  EXPECT_EQ(info["expires_at"].get<std::int64_t>() - info["created_at"].get<std::int64_t>(), 3600);
  // For a fresh single-use invitation these fields are absent, not false or 0.
  EXPECT_FALSE(info.contains("reusable"));
  EXPECT_FALSE(info.contains("uses"));
  auto id = info["id"].get<std::string>();

  // Without a lifetime the relay picks one; reusable is echoed.
  auto [t2, h2] = NewToken();
  auto second = Call(d, "POST", "/v1/invites", json::Dump({{"token_hash", h2}, {"reusable", true}})).Json();
  // The default lifetime is seven days, 604,800 seconds.
  EXPECT_EQ(second["expires_at"].get<std::int64_t>() - second["created_at"].get<std::int64_t>(), 7 * 86400);
  EXPECT_EQ(second["reusable"], true);

  struct Case {
    std::string name;
    json::Value body;
    int status;
    std::string code;
  };
  // The refusals must not take up a slot: two invitations are open at this point, the cap is
  // three, and the 30-day one after the loop still has to fit. 2592001 is 30 * 86400 + 1, one
  // second over the longest lifetime. A lifetime of the wrong JSON type is bad_request, while a
  // number out of range has a code of its own. A repeated hash shares the code of a malformed one
  // and differs by status 409.
  std::vector<Case> cases = {
      {"upper-case hash", {{"token_hash", std::string(64, 'A')}}, 400, "invite_invalid"},
      {"short hash", {{"token_hash", std::string(63, 'a')}}, 400, "invite_invalid"},
      {"negative ttl",
       {{"token_hash", std::string(64, 'b')}, {"ttl_seconds", -1}},
       400,
       "invite_ttl_invalid"},
      {"ttl over 30 days",
       {{"token_hash", std::string(64, 'b')}, {"ttl_seconds", 2592001}},
       400,
       "invite_ttl_invalid"},
      {"ttl as text", {{"token_hash", std::string(64, 'b')}, {"ttl_seconds", "60"}}, 400, "bad_request"},
      {"same token again", {{"token_hash", hash}}, 409, "invite_invalid"},
  };
  for (const auto& c : cases) {
    auto r = Call(d, "POST", "/v1/invites", json::Dump(c.body));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.name;
  }
  // Exactly 30 days is allowed, and fills the third open slot; a fourth is refused.
  EXPECT_EQ(Call(d, "POST", "/v1/invites",
                 json::Dump({{"token_hash", std::string(64, 'c')}, {"ttl_seconds", 2592000}}))
                .status,
            200);
  // The same hash is accepted later, after a revocation, so being refused at the limit must not
  // leave it recorded as taken.
  auto limit = Call(d, "POST", "/v1/invites", json::Dump({{"token_hash", std::string(64, 'd')}}));
  EXPECT_EQ(limit.status, 429);
  EXPECT_EQ(limit.Code(), "invite_limit");

  auto list = Call(d, "GET", "/v1/invites");
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.Json().is_array());
  EXPECT_EQ(list.Json().size(), 3u);
  // Another device sees none of them and cannot revoke them.
  auto other = NewDevice();
  // Compares the raw body, so an empty list has to be an empty array and not null or an object.
  EXPECT_EQ(Call(other, "GET", "/v1/invites").body, "[]");
  // Someone else's invitation looks like one that does not exist; the owner's own delete below
  // shows that it was still there.
  EXPECT_EQ(Call(other, "DELETE", "/v1/invites/" + id).status, 404);

  EXPECT_EQ(Call(d, "DELETE", "/v1/invites/" + id).status, 204);
  // A second revocation is not a quiet success: the id is unknown by then.
  auto again = Call(d, "DELETE", "/v1/invites/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Code(), "invite_unknown");
  // Revoked invitations leave the list at once, unlike used and expired ones, which stay in it
  // with their state.
  EXPECT_EQ(Call(d, "GET", "/v1/invites").Json().size(), 2u);
  // Revoking frees a slot.
  EXPECT_EQ(Call(d, "POST", "/v1/invites", json::Dump({{"token_hash", std::string(64, 'd')}})).status, 200);
  // The revoked invitation lets nobody in.
  auto late = RegisterRaw(TestDevice::New("late"), "", token);
  // Although it is gone from the list, the relay still recognises the token and answers "revoked"
  // rather than "unknown".
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.Code(), "invite_revoked");
}

TEST_F(RelayHttpTest, RegisteringByInvitation) {
  StartRelay();
  auto host = NewDevice("Host");
  auto [token, hash] = NewToken();
  // The id in this reply is what the guest's registration and the host's list are matched against.
  auto inv = Call(host, "POST", "/v1/invites", json::Dump({{"token_hash", hash}})).Json();
  auto invite_id = inv["id"].get<std::string>();

  auto guest = TestDevice::New("Guest");
  auto r = RegisterRaw(guest, "", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["id"], guest.id());
  EXPECT_EQ(r.Json()["invite_id"], invite_id);
  auto inviter = r.Json()["inviter"];
  // The guest receives the host's entire card, equal field for field, not just its id.
  EXPECT_EQ(inviter, json::ToJson(host.card()));
  // Idempotent for the device that used it.
  auto again = RegisterRaw(guest, "", token);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Json()["invite_id"], invite_id);

  auto list = Call(host, "GET", "/v1/invites").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "used");
  EXPECT_EQ(list[0]["used_by"], guest.id());
  // The guest registered twice with this token, but the count is 1: a repeat by the same device is
  // not another use.
  EXPECT_EQ(list[0]["uses"], 1);

  // This token's hash is never given to the relay, which is what makes the token unknown.
  auto [unknown_token, unused] = NewToken();
  struct Case {
    std::string name;
    const TestDevice* device;
    std::string token;
    int status;
    std::string code;
  };
  // Stays unregistered through all the cases, which the check after the loop depends on. The cases
  // hold a pointer to it, so it has to outlive them.
  auto second = TestDevice::New("Second");
  // Registration is open here, so this device could join with no token; a bad token is refused all
  // the same instead of being ignored. "++++" fails because '+' is not in the URL-safe alphabet.
  // The last token is proper base64url but decodes to 31 bytes, one fewer than NewToken makes.
  std::vector<Case> cases = {
      {"used by another", &second, token, 409, "invite_used"},
      {"unknown token", &second, unknown_token, 404, "invite_unknown"},
      {"not base64url", &second, "++++", 400, "invite_invalid"},
      {"wrong length", &second, crypto::Base64UrlEncode(crypto::RandomBytes(31)), 400, "invite_invalid"},
  };
  for (const auto& c : cases) {
    auto res = RegisterRaw(*c.device, "", c.token);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.Code(), c.code) << c.name;
  }
  EXPECT_EQ(Call(second, "GET", "/v1/limits").Code(), "device_unknown");

  // The inviter cannot use its own invitation.
  auto [own_token, own_hash] = NewToken();
  Call(host, "POST", "/v1/invites", json::Dump({{"token_hash", own_hash}}));
  // The host is already registered and could register again without a token, so the 409 is due to
  // the invitation being its own.
  auto own = RegisterRaw(host, "", own_token);
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(own.Code(), "invite_own");
}

TEST_F(RelayHttpTest, ReusableInvitationStaysOpenAndOthersExpire) {
  StartRelay();
  auto host = NewDevice("Host");
  auto [token, hash] = NewToken();
  Call(host, "POST", "/v1/invites", json::Dump({{"token_hash", hash}, {"reusable", true}}));
  // Three different devices, since a repeat by one device would not show that the invitation stays
  // open to others.
  for (int i = 0; i < 3; ++i) {
    auto r = RegisterRaw(TestDevice::New("guest " + std::to_string(i)), "", token);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto list = Call(host, "GET", "/v1/invites").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "open");
  // A reusable invitation counts its guests but names none of them, so used_by is absent where a
  // single-use one would have it.
  EXPECT_EQ(list[0]["uses"], 3);
  EXPECT_EQ(list[0]["reusable"], true);
  EXPECT_FALSE(list[0].contains("used_by"));

  auto [short_token, short_hash] = NewToken();
  Call(host, "POST", "/v1/invites", json::Dump({{"token_hash", short_hash}, {"ttl_seconds", 1}}));
  // The lifetime is one second; waiting 2.2 leaves more than a second to spare for clocks that
  // count in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  auto r = RegisterRaw(TestDevice::New("too late"), "", short_token);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.Code(), "invite_expired");
  bool saw_expired = false;
  // Looks through the whole list, as the reusable invitation is in it too. An expired one must
  // still be listed.
  for (const auto& i : Call(host, "GET", "/v1/invites").Json()) saw_expired |= i["state"] == "expired";
  EXPECT_TRUE(saw_expired);
}

TEST_F(RelayHttpTest, ObservedOverBothFamilies) {
  StartRelay();
  auto d = NewDevice();
  // Calls Http directly to choose the address family; Call connects over IPv4.
  auto v4 = Http("127.0.0.1", port(), "GET", "/v1/observed", "", d.Auth("GET", "/v1/observed"));
  ASSERT_EQ(v4.status, 200);
  // Compares the whole object, so an extra field in the answer would fail the test as well.
  EXPECT_EQ(v4.Json(), json::Value({{"ip", "127.0.0.1"}}));
  auto v6 = Http("::1", port(), "GET", "/v1/observed", "", d.Auth("GET", "/v1/observed"));
  ASSERT_EQ(v6.status, 200) << relay_->log();
  EXPECT_EQ(v6.Json(), json::Value({{"ip", "::1"}}));

  relay_->Stop();
  // With this flag the relay reports the configured address instead of the one the connection came
  // from. It is read at start-up, so a new process is needed, and a device is registered with that
  // one.
  relay_ =
      std::make_unique<RelayProcess>(VUMO_RELAY_BIN, std::vector<std::string>{"--observed", "203.0.113.9"});
  ASSERT_TRUE(relay_->Start().ok());
  auto d2 = NewDevice();
  EXPECT_EQ(Call(d2, "GET", "/v1/observed").Json()["ip"], "203.0.113.9");
}

TEST_F(RelayHttpTest, LimitsReportRemovalAndWakeToken) {
  StartRelay({"--quota", "1000000", "--quota-period", "month"});
  auto d = NewDevice();
  auto target = NewDevice();
  auto limits = Call(d, "GET", "/v1/limits");
  ASSERT_EQ(limits.status, 200);
  auto l = limits.Json();
  // With a monthly period this field carries the same figure as monthly_quota_bytes, so clients
  // reading only the daily name still find a limit.
  EXPECT_EQ(l["daily_quota_bytes"], 1000000);
  EXPECT_EQ(l["quota_period"], "month");
  EXPECT_EQ(l["monthly_quota_bytes"], 1000000);
  EXPECT_EQ(l["used_bytes"], 0);
  EXPECT_GT(l["resets_at"].get<std::int64_t>(), UnixNow());
  // 31 days is the length of the longest month, so the next reset can never lie further ahead,
  // whatever the date of the run.
  EXPECT_LE(l["resets_at"].get<std::int64_t>(), UnixNow() + 31 * 86400);

  auto report = [&](json::Value body) { return Call(d, "POST", "/v1/report", json::Dump(body)); };
  EXPECT_EQ(
      report({{"target", target.id()}, {"reason", "illicit"}, {"text", "bad"}, {"at", UnixNow()}}).status,
      204);
  struct Case {
    std::string name;
    json::Value body;
    int status;
    std::string code;
  };
  std::string long_text;
  // Each round adds one two-byte UTF-8 character, giving 1,001 characters in 2,002 bytes.
  for (int i = 0; i < 1001; ++i) long_text += "\xc3\xa9";
  // Each body has one thing wrong. The unknown target is a freshly made device that never
  // registered, so its id is well formed but not in the registry.
  std::vector<Case> cases = {
      {"unknown reason", {{"target", target.id()}, {"reason", "spam"}, {"at", 1}}, 400, "reason_invalid"},
      {"unknown target",
       {{"target", TestDevice::New("x").id()}, {"reason", "other"}, {"at", 1}},
       400,
       "target_unknown"},
      {"text too long",
       {{"target", target.id()}, {"reason", "other"}, {"text", long_text}},
       400,
       "text_too_long"},
      {"not an object", json::Value::array(), 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto r = report(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Code(), c.code) << c.name;
  }
  int status = 0;
  // Sends reports until one is refused, 25 at the most. The exact limit is left open; what counts
  // is that there is one within that number. These reports leave out the text and the time.
  for (int i = 0; i < 25 && status != 429; ++i)
    status = report({{"target", target.id()}, {"reason", "other"}}).status;
  EXPECT_EQ(status, 429);
  // The limit has to hold for the next report too, and this one reads the code, which the loop did
  // not keep.
  EXPECT_EQ(report({{"target", target.id()}, {"reason", "other"}}).Code(), "report_limit");

  EXPECT_EQ(Call(d, "POST", "/v1/wake-token", R"({"token":"push-123"})").status, 204);
  // An empty token is not a way to clear the stored one; that is what DELETE is for.
  EXPECT_EQ(Call(d, "POST", "/v1/wake-token", R"({"token":""})").Code(), "bad_request");
  EXPECT_EQ(Call(d, "DELETE", "/v1/wake-token").status, 204);

  EXPECT_EQ(Call(d, "DELETE", "/v1/device").status, 204);
  // A device the relay no longer knows gets 404, which devices count as done.
  auto gone = Call(d, "DELETE", "/v1/device");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Code(), "device_unknown");
}

TEST_F(RelayHttpTest, RestartKeepsDevicesAndInvitations) {
  StartRelay();
  auto host = NewDevice("Host");
  auto [token, hash] = NewToken();
  auto [token2, hash2] = NewToken();
  auto inv = Call(host, "POST", "/v1/invites", json::Dump({{"token_hash", hash}})).Json();
  Call(host, "POST", "/v1/invites", json::Dump({{"token_hash", hash2}, {"reusable", true}}));
  auto guest = TestDevice::New("Guest");
  ASSERT_EQ(RegisterRaw(guest, "", token).status, 200);

  // Stops and starts the same RelayProcess rather than making a new one, because the point is that
  // the second run finds what the first one stored.
  relay_->Stop();
  ASSERT_TRUE(relay_->Start().ok());
  EXPECT_EQ(Call(host, "GET", "/v1/limits").status, 200);
  EXPECT_EQ(Call(guest, "GET", "/v1/limits").status, 200);
  auto list = Call(host, "GET", "/v1/invites").Json();
  ASSERT_EQ(list.size(), 2u);
  // The list keeps the order of creation across the restart: the single-use invitation first, the
  // reusable one second.
  EXPECT_EQ(list[0]["id"], inv["id"]);
  EXPECT_EQ(list[0]["state"], "used");
  EXPECT_EQ(list[1]["state"], "open");
  // The one-use invitation stays used, the reusable one still works.
  EXPECT_EQ(RegisterRaw(TestDevice::New("late"), "", token).Code(), "invite_used");
  EXPECT_EQ(RegisterRaw(TestDevice::New("later"), "", token2).status, 200);
  // perms::all masks the mode down to the nine permission bits, which must then be exactly read
  // and write for the owner. A database open to the group or to others fails here.
  EXPECT_EQ(std::filesystem::status(relay_->dir() + "/relay.db").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(RelayHttpTest, UpdateFilesFromTheirFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("vumo-updates-" + RandomHex(6));
  std::filesystem::create_directories(dir);
  std::string manifest = R"({"version":"1.0.38","files":{}})";
  std::ofstream(dir / "version.json") << manifest;
  std::string archive(700000, '\0');
  // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, every 256 bytes in a row contain
  // each byte value once, including zero and line ends, so text handling or a cut at a zero byte
  // would show up.
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7 + 3);
  std::ofstream(dir / "vumo-1.0.38.zip", std::ios::binary) << archive;
  StartRelay({"--updates", dir.string()});
  // Update files are fetched without a signature.
  auto m = Http("127.0.0.1", port(), "GET", "/version.json");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, manifest);
  EXPECT_EQ(m.content_type, "application/json");
  auto a = Http("127.0.0.1", port(), "GET", "/vumo-1.0.38.zip");
  EXPECT_EQ(a.status, 200);
  // EXPECT_EQ would print both strings on a mismatch, 700,000 bytes of binary each.
  EXPECT_TRUE(a.body == archive);
  // version.json does exist in the folder, so the two paths ending in that name are refused for
  // their form and not for want of a file. The last path hides the step to the parent folder
  // behind percent-encoding.
  for (std::string bad : {"/missing.zip", "/../version.json", "/.hidden", "/v1/version.json", "/%2e%2e/x"}) {
    EXPECT_EQ(Http("127.0.0.1", port(), "GET", bad).status, 404) << bad;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vumo::relay::testing

namespace vumo::relay::testing {
namespace {

// Runs a command and returns its standard output. The exit status is dropped and a failed popen
// gives an empty string, so callers judge success by what the command produced.
std::string Shell(const std::string& cmd) {
  std::string out;
  // The deleter is pclose, which waits for the command, so it has finished by the time Shell
  // returns.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

TEST_F(RelayHttpTest, ServesTlsWhenGivenACertificate) {
  auto dir = std::filesystem::temp_directory_path() / ("vumo-tls-" + RandomHex(6));
  std::filesystem::create_directories(dir);
  auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The -nodes option leaves the key without a passphrase, so nothing prompts for one. Error
  // output is discarded; a failed or absent openssl shows up as the missing certificate checked
  // next.
  Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
      "-keyout " +
      key + " -out " + cert + " 2>/dev/null");
  ASSERT_TRUE(std::filesystem::exists(cert));
  // Passes the TLS flags through StartRelay, not StartTlsRelay, so tls_ stays empty and the last
  // Http call is a plain one.
  StartRelay({"--tls-cert", cert, "--tls-key", key});
  // An outside client checks the handshake here. With --resolve, curl connects to loopback but
  // still verifies the name localhost, which is the one in the certificate, and --cacert makes it
  // trust that certificate.
  auto out = Shell("curl -s --cacert " + cert + " --resolve localhost:" + std::to_string(port()) +
                   ":127.0.0.1 https://localhost:" + std::to_string(port()) + "/v1/info");
  auto v = json::Parse(out);
  // If curl fails, its output is empty and does not parse, so this also catches a failed
  // handshake.
  ASSERT_TRUE(v.ok()) << out;
  EXPECT_EQ((*v)["registration"], "open");
  // Plain HTTP is not served on a TLS listener.
  EXPECT_EQ(Http("127.0.0.1", port(), "GET", "/v1/info").status, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vumo::relay::testing
