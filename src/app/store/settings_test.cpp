#include "app/store/settings.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/common/test_tempdir.hpp"
#include "protocol/card.hpp"

namespace vumo::app {
namespace {

// Pins the environment the defaults read, and restores it afterwards.
class SettingsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Save("HOME");
    Save("VUMO_DEVICE_NAME");
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("VUMO_DEVICE_NAME", "Poste de test", 1);
    path_ = Path("settings.json");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    TempDirTest::TearDown();
  }
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  Settings Load(const std::string& content) {
    WriteAll(path_, content);
    SettingsStore store(path_);
    auto st = store.Init();
    EXPECT_TRUE(st.ok()) << content << ": " << st.error().text();
    return store.Get();
  }

  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SettingsTest, DefaultsWithoutAFile) {
  SettingsStore store(path_);
  ASSERT_TRUE(store.Init().ok());
  Settings s = store.Get();
  EXPECT_EQ(s.server_url, "http://127.0.0.1:47300");
  EXPECT_EQ(s.device_name, "Poste de test");
  EXPECT_EQ(s.download_dir, dir_ + "/Downloads");
  EXPECT_FALSE(s.registered);
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(s.concurrency, 0);
  EXPECT_EQ(s.direct_port, 0);
  EXPECT_FALSE(s.open_in_browser);
  EXPECT_EQ(s.language, "");
  EXPECT_TRUE(s.quick_send);
  EXPECT_EQ(s.version, 2);
  EXPECT_FALSE(Exists(path_));  // nothing written until the first change
  // The default address passes its own rule unchanged.
  EXPECT_EQ(*NormalizeServerURL(s.server_url), s.server_url);
}

TEST_F(SettingsTest, DefaultDeviceNameAndDownloadDir) {
  ::setenv("VUMO_DEVICE_NAME", " padded", 1);  // used as it stands, so refused
  std::string name = defaultDeviceName();
  EXPECT_NE(name, " padded");
  EXPECT_TRUE(protocol::ValidDeviceName(name)) << name;  // the host name or the fallback
  ::setenv("VUMO_DEVICE_NAME", "Salon", 1);
  EXPECT_EQ(defaultDeviceName(), "Salon");

  ::setenv("HOME", "/home/léa/", 1);
  EXPECT_EQ(DefaultDownloadDir(), "/home/léa/Downloads");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(DefaultDownloadDir(), ".");
}

TEST_F(SettingsTest, LoadRepairs) {
  struct Case {
    const char* file;
    std::int64_t concurrency, direct_port;
    bool enrolled, registered;
  } cases[] = {
      // An old fixed default of 2 becomes automatic; with version 2 it stays.
      {R"({"concurrency": 2, "enrolled": false})", 0, 0, false, false},
      {R"({"concurrency": 2, "version": 2, "enrolled": false})", 2, 0, false, false},
      {R"({"concurrency": 3, "enrolled": false})", 3, 0, false, false},
      // No member "enrolled": a device from before enrolment existed.
      {R"({})", 0, 0, true, false},
      {R"({"enrolled": null})", 0, 0, false, false},  // present, even as null
      {R"({"registered": true, "enrolled": false})", 0, 0, true, true},
      {R"({"concurrency": 9, "enrolled": false})", 0, 0, false, false},
      {R"({"concurrency": -1, "enrolled": false})", 0, 0, false, false},
      {R"({"direct_port": -2, "enrolled": false})", 0, 0, false, false},
      {R"({"direct_port": 65536, "enrolled": false})", 0, 0, false, false},
      {R"({"direct_port": -1, "enrolled": false})", 0, -1, false, false},
      {R"({"direct_port": 65535, "concurrency": 8, "enrolled": false})", 8, 65535, false, false},
      {"null", 0, 0, true, false},
  };
  for (const auto& c : cases) {
    Settings s = Load(c.file);
    EXPECT_EQ(s.concurrency, c.concurrency) << c.file;
    EXPECT_EQ(s.direct_port, c.direct_port) << c.file;
    EXPECT_EQ(s.enrolled, c.enrolled) << c.file;
    EXPECT_EQ(s.registered, c.registered) << c.file;
    EXPECT_EQ(s.version, 2) << c.file;
  }
  // Members present replace the defaults, absent ones keep them; an empty
  // download folder falls back to the default.
  Settings s = Load(R"({"server_url": "https://relay.example", "download_dir": "", "quick_send": false,
                        "language": "en", "enrolled": true, "unknown": {"x": 1}})");
  EXPECT_EQ(s.server_url, "https://relay.example");
  EXPECT_EQ(s.download_dir, dir_ + "/Downloads");
  EXPECT_EQ(s.device_name, "Poste de test");
  EXPECT_FALSE(s.quick_send);
  EXPECT_EQ(s.language, "en");
  // Repairs live in memory only.
  EXPECT_EQ(ReadAll(path_).find("\"version\""), std::string::npos);
}

// Our own file may carry members a newer version added, nested as deep as
// it likes: any valid JSON loads, and the members we know are read.
TEST_F(SettingsTest, DeeplyNestedUnknownMembersLoad) {
  for (std::size_t depth : {65u, 100u, 100000u}) {
    std::string nest = std::string(depth, '[') + std::string(depth, ']');
    Settings s =
        Load(R"({"language": "en", "future": {"x": )" + nest + R"(}, "concurrency": 3, "enrolled": false})");
    EXPECT_EQ(s.language, "en") << depth;
    EXPECT_EQ(s.concurrency, 3) << depth;
    EXPECT_FALSE(s.enrolled) << depth;
  }
  // A known member of the wrong type is still refused, deep or not.
  WriteAll(path_, R"({"concurrency": )" + std::string(100, '[') + std::string(100, ']') + "}");
  SettingsStore store(path_);
  auto st = store.Init();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "json_invalid");
}

TEST_F(SettingsTest, BadFileFailsInitAndLeavesTheStoreEmpty) {
  for (const char* bad :
       {"", "{", "[]", R"({"concurrency": "2"})", R"({"concurrency": 1.5})", R"({"registered": 1})"}) {
    WriteAll(path_, bad);
    SettingsStore store(path_);
    auto st = store.Init();
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().code(), "json_invalid") << bad;
    EXPECT_EQ(store.Get(), Settings{}) << bad;
    EXPECT_EQ(ReadAll(path_), bad);
  }
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  SettingsStore store(path_);
  EXPECT_FALSE(store.Init().ok());
}

TEST(NormalizeServerURLTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: "server_url_invalid"
  } cases[] = {
      {"  relay.example.com/ ", "https://relay.example.com"},
      {"relay.example.com", "https://relay.example.com"},
      {"HTTPS://Relay.Example.com:8443/base//", "https://Relay.Example.com:8443/base"},
      {"https://relay.example.com/a/?q=1#frag", "https://relay.example.com/a"},
      {"https://relay.example.com?q=1", "https://relay.example.com"},
      {"https://user:secret@relay.example.com/x", "https://relay.example.com/x"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443"},
      {"ftp://relay.example.com", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"https://:8443", nullptr},
      {"https://host:port", nullptr},
      {"https://host:70000", nullptr},
      {"https://host:", nullptr},
      {"https://ho st", nullptr},
      {"https://host/a\x01", nullptr},
      {"https://[::1", nullptr},
      {"https://[nothex]", nullptr},
      {"://host", nullptr},
      {"1http://host", nullptr},
      // Plain http only to loopback or a private network.
      {"http://127.0.0.1:47300", "http://127.0.0.1:47300"},
      {"HTTP://localhost:47300/", "http://localhost:47300"},
      {"http://relay.localhost", "http://relay.localhost"},
      {"http://[::1]:47300", "http://[::1]:47300"},
      {"http://192.168.1.20:47300", "http://192.168.1.20:47300"},
      {"http://10.0.0.2", "http://10.0.0.2"},
      {"http://172.16.0.1", "http://172.16.0.1"},
      {"http://172.31.255.255", "http://172.31.255.255"},
      {"http://169.254.3.4", "http://169.254.3.4"},
      {"http://[fd00::5]", "http://[fd00::5]"},
      {"http://[fe80::1%25eth0]:47300", "http://[fe80::1%25eth0]:47300"},
      {"http://[::ffff:192.168.1.2]", "http://[::ffff:192.168.1.2]"},
      {"http://relay.example.com", nullptr},
      {"http://172.32.0.1", nullptr},
      {"http://8.8.8.8", nullptr},
      {"http://[2001:db8::1]", nullptr},
      {"http://[::ffff:8.8.8.8]", nullptr},
      {"http://localhost.example.com", nullptr},
      {"http://127.1", nullptr},  // not a dotted quad: a name, resolved elsewhere
      // Spaces and controls beyond ASCII inside are refused like a space.
      {"https://relay.example.com/a\xC2\x85/b", nullptr},
      {"https://relay.example.com/a\xC2\xA0/", nullptr},
      {"https://relay.example.com/a\xC2\xA0?q", nullptr},
      {"https://relay\xC2\xA0.example.com", nullptr},
      {"https://relay.example.com/\xE2\x80\x83x", nullptr},
      {"https://relay.example.com/a\xC2\x9F", nullptr},
      // ... but around the address they are trimmed, as ASCII ones are.
      {"\xC2\xA0relay.example.com\xE3\x80\x80", "https://relay.example.com"},
      {"https://relais.exempl\xC3\xA9.fr/b", "https://relais.exempl\xC3\xA9.fr/b"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeServerURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().code(), "server_url_invalid") << c.in;
    }
  }
}

// Saving an address that was saved before must not change it (a change
// clears "registered"): whatever one pass accepts, a second pass gives
// back unchanged.
TEST(NormalizeServerURLTest, OnePassIsAFixedPoint) {
  const std::vector<std::string> schemes = {"", "https://", "HTTP://", "http://"};
  const std::vector<std::string> hosts = {"relay.example.com", "127.0.0.1", "[::1]", "user@localhost",
                                          "relais.exempl\xC3\xA9.fr"};
  const std::vector<std::string> ports = {"", ":8443"};
  const std::vector<std::string> paths = {
      "",     "/",          "//",          "/a",           "/a/",  "/a//",
      "/a b", "/a\xC2\xA0", "/a\xC2\x85/", "/a/\xC2\xA0/", "/\t/", "/a\xE2\x80\xA8"};
  const std::vector<std::string> tails = {"", "?q=1", "#f", "/?x", " ", "\xC2\xA0", "/ /"};
  int accepted = 0;
  for (const auto& scheme : schemes)
    for (const auto& host : hosts)
      for (const auto& port : ports)
        for (const auto& path : paths)
          for (const auto& tail : tails) {
            const std::string in = scheme + host + port + path + tail;
            auto once = NormalizeServerURL(in);
            if (!once.ok()) continue;
            ++accepted;
            auto twice = NormalizeServerURL(*once);
            ASSERT_TRUE(twice.ok()) << in << " -> " << *once << ": " << twice.error().text();
            EXPECT_EQ(*twice, *once) << in;
          }
  EXPECT_GT(accepted, 100);
}

class SettingsUpdateTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    store_.emplace(path_);
    ASSERT_TRUE(store_->Init().ok());
  }
  std::optional<SettingsStore> store_;
};

TEST_F(SettingsUpdateTest, RefusedChangesChangeNothing) {
  // A first good change, so there is a file to compare against.
  SettingsUpdate first;
  first.language = "fr";
  ASSERT_TRUE(store_->Update(first).ok());
  ASSERT_TRUE(store_->SetRegistered(true).ok());
  const Settings before = store_->Get();
  const std::string file_before = ReadAll(path_);

  auto with = [](auto setter) {
    SettingsUpdate u;
    setter(u);
    return u;
  };
  const std::string new_dir = dir_ + "/incoming";
  struct Case {
    const char* what;
    SettingsUpdate change;
    const char* code;
  } cases[] = {
      {"ftp url", with([](SettingsUpdate& u) { u.server_url = "ftp://relay.example.com"; }),
       "server_url_invalid"},
      {"public http", with([](SettingsUpdate& u) { u.server_url = "http://relay.example.com"; }),
       "server_url_invalid"},
      {"blank name", with([](SettingsUpdate& u) { u.device_name = "   "; }), "device_name_invalid"},
      {"long name", with([](SettingsUpdate& u) { u.device_name = std::string(65, 'a'); }),
       "device_name_invalid"},
      {"tab in name", with([](SettingsUpdate& u) { u.device_name = "a\tb"; }), "device_name_invalid"},
      {"tilde dir", with([](SettingsUpdate& u) { u.download_dir = "~/Downloads"; }), "download_dir_invalid"},
      {"relative dir", with([](SettingsUpdate& u) { u.download_dir = "Downloads"; }), "download_dir_invalid"},
      {"empty dir", with([](SettingsUpdate& u) { u.download_dir = " "; }), "download_dir_invalid"},
      {"file as dir", with([&](SettingsUpdate& u) { u.download_dir = path_ + "/sub"; }),
       "download_dir_invalid"},
      {"concurrency 9", with([](SettingsUpdate& u) { u.concurrency = 9; }), "concurrency_invalid"},
      {"concurrency -1", with([](SettingsUpdate& u) { u.concurrency = -1; }), "concurrency_invalid"},
      {"port -2", with([](SettingsUpdate& u) { u.direct_port = -2; }), "direct_port_invalid"},
      {"port 65536", with([](SettingsUpdate& u) { u.direct_port = 65536; }), "direct_port_invalid"},
      {"empty language", with([](SettingsUpdate& u) { u.language = ""; }), "language_invalid"},
      {"language FR", with([](SettingsUpdate& u) { u.language = "FR"; }), "language_invalid"},
      // Valid members before an invalid one are not applied either.
      {"good name, bad language", with([](SettingsUpdate& u) {
         u.device_name = "Nouveau";
         u.language = "de";
       }),
       "language_invalid"},
      // Every check passes except a later one: the folder is not made.
      {"new dir, bad port", with([&](SettingsUpdate& u) {
         u.download_dir = new_dir;
         u.quick_send = false;
         u.direct_port = 70000;
       }),
       "direct_port_invalid"},
      // The first invalid member in the fixed order decides the code.
      {"bad url and bad name", with([](SettingsUpdate& u) {
         u.device_name = "";
         u.server_url = "gopher://x";
       }),
       "server_url_invalid"},
      {"bad concurrency and bad name", with([](SettingsUpdate& u) {
         u.concurrency = 100;
         u.device_name = "a\tb";
       }),
       "device_name_invalid"},
  };
  for (const auto& c : cases) {
    auto got = store_->Update(c.change);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().code(), c.code) << c.what;
    EXPECT_EQ(store_->Get(), before) << c.what;
    EXPECT_EQ(ReadAll(path_), file_before) << c.what;
  }
  EXPECT_FALSE(Exists(new_dir));
}

TEST_F(SettingsUpdateTest, AcceptedChanges) {
  ASSERT_TRUE(store_->SetRegistered(true).ok());
  SettingsUpdate u;
  u.server_url = " http://127.0.0.1:47300/ ";  // the same address once normalised
  u.device_name = "  Bureau de Léa ";          // trimmed, then checked
  u.download_dir = " " + dir_ + "/a//b/../c/ ";
  u.concurrency = 8;
  u.direct_port = -1;
  u.open_in_browser = true;
  u.language = "en";
  u.quick_send = false;
  mode_t old_mask = ::umask(022);
  auto got = store_->Update(u);
  ::umask(old_mask);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->registered);  // same relay: still registered
  EXPECT_EQ(got->device_name, "Bureau de Léa");
  EXPECT_EQ(got->download_dir, dir_ + "/a/c");
  EXPECT_EQ(Mode(dir_ + "/a/c"), 0755u);
  EXPECT_EQ(store_->Get(), *got);
  EXPECT_EQ(ReadAll(path_),
            "{\n  \"server_url\": \"http://127.0.0.1:47300\",\n  \"device_name\": \"Bureau de Léa\",\n"
            "  \"download_dir\": \"" +
                dir_ +
                "/a/c\",\n  \"registered\": true,\n  \"enrolled\": true,\n  \"concurrency\": 8,\n"
                "  \"direct_port\": -1,\n  \"open_in_browser\": true,\n  \"language\": \"en\",\n"
                "  \"quick_send\": false,\n  \"version\": 2\n}");
  EXPECT_EQ(Mode(path_), 0600u);

  // Another relay: registration is cleared; enrolment stays.
  SettingsUpdate other;
  other.server_url = "relay.example.com";
  got = store_->Update(other);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->server_url, "https://relay.example.com");
  EXPECT_FALSE(got->registered);
  EXPECT_TRUE(got->enrolled);

  // What was written loads back the same.
  SettingsStore again(path_);
  ASSERT_TRUE(again.Init().ok());
  EXPECT_EQ(again.Get(), store_->Get());
}

TEST_F(SettingsUpdateTest, DecodedFromJson) {
  auto u = json::Decode<SettingsUpdate>(R"({"language": "en", "concurrency": null, "registered": false})");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->language, "en");
  EXPECT_FALSE(u->concurrency.has_value());
  EXPECT_FALSE(u->device_name.has_value());
  EXPECT_FALSE(json::Decode<SettingsUpdate>(R"({"concurrency": 2.5})").ok());
  EXPECT_EQ(json::EncodeCompact(*u), R"({"language":"en"})");
}

TEST_F(SettingsUpdateTest, FailedWriteKeepsOldFileAndSettings) {
  SettingsUpdate u;
  u.language = "fr";
  ASSERT_TRUE(store_->Update(u).ok());
  const Settings before = store_->Get();
  const std::string file_before = ReadAll(path_);
  {
    testing::ScopedWriteFailure failing;
    u.language = "en";
    auto got = store_->Update(u);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), "io_error");
    EXPECT_FALSE(store_->SetRegistered(true).ok());
  }
  EXPECT_EQ(store_->Get(), before);
  EXPECT_EQ(ReadAll(path_), file_before);

  ASSERT_TRUE(store_->SetRegistered(true).ok());
  EXPECT_TRUE(store_->Get().registered);
  EXPECT_TRUE(store_->Get().enrolled);
  ASSERT_TRUE(store_->SetRegistered(false).ok());
  EXPECT_FALSE(store_->Get().registered);
  EXPECT_TRUE(store_->Get().enrolled);  // unregistering does not undo enrolment
}

TEST_F(SettingsUpdateTest, ConcurrentReadersSeeWholeChanges) {
  // Each change sets both members to the same value; a reader must never see
  // them apart.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Settings s = store_->Get();
        if (s.concurrency != (s.direct_port == 0 ? 0 : s.direct_port - 100)) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= 10; ++i) {
        SettingsUpdate u;
        u.concurrency = (i + w) % 9;
        u.direct_port = 100 + *u.concurrency;
        EXPECT_TRUE(store_->Update(u).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  SettingsStore again(path_);
  ASSERT_TRUE(again.Init().ok());
  EXPECT_EQ(again.Get(), store_->Get());
}

}  // namespace
}  // namespace vumo::app
