// Fuzzes discovery with the datagrams it hears. A nearby service runs with
// its socket on 127.0.0.1 (no broadcast target at all; an answer to a query
// goes back to the query's source, which is always a loopback address), on
// a fake clock. The input is a list of steps, each a byte and what follows:
//   even: a datagram (a byte for the source 127.0.0.x, a 2-byte length and
//         the bytes), "$ID" in it replaced by the service's own nearby id;
//   1 mod 4: the clock moves by (next byte) x 100 ms and the service ticks;
//   3 mod 4: the next byte switches the "screen" lease (bit 0) and the
//         receive window (bit 1).
// After every step the status must hold at most 32 devices, each once, with
// a valid nearby id and name, never the service's own id, in order; a device
// unheard for more than 7 s must be gone after a tick.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/common/bus.hpp"
#include "app/nearby/service/nearby.hpp"
#include "app/store/book.hpp"
#include "app/store/settings.hpp"
#include "applog/log.hpp"
#include "protocol/test_identity.hpp"
#include "runtime/clock.hpp"

namespace {

using namespace vumo;
using namespace vumo::app;
using namespace std::chrono_literals;
using udp = boost::asio::ip::udp;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

class NoSink final : public applog::Sink {
 public:
  void Write(std::string_view) override {}
};

// One service for the whole run; each input starts from an empty table.
struct World {
  World() {
    char tmpl[] = "/tmp/vumo-discovery-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    settings = NewSettingsStore(dir + "/settings.json");
    if (!settings->Init().ok()) std::abort();
    SettingsUpdate up;
    up.device_name = "Fuzzed";
    if (!settings->Update(up).ok()) std::abort();
    book = std::make_unique<VumoBook>(dir + "/vumos.json");
    if (!book->Init().ok()) std::abort();
  }
  ~World() {
    svc.reset();
    std::filesystem::remove_all(dir);
  }
  std::shared_ptr<nearby::NearbyService> Fresh() {
    svc.reset();
    nearby::NearbyDeps d;
    d.identity = &identity;
    d.settings = settings.get();
    d.book = book.get();
    d.bus = &bus;
    d.log = &log;
    d.clock = &clock;
    d.listen_port = [] { return 4000; };
    d.executor = io.get_executor();
    nearby::NearbyOptions o;
    o.bind = "127.0.0.1";
    o.port = 0;
    o.targets = [](int) { return std::vector<udp::endpoint>{}; };
    o.allowSource = [](const direct::IpAddr& ip) { return ip.IsLoopback(); };
    svc = nearby::NearbyService::New(std::move(d), std::move(o));
    return svc;
  }

  std::string dir;
  protocol::Identity identity = protocol::testing::MustNewIdentity();
  std::shared_ptr<SettingsStore> settings;
  std::unique_ptr<VumoBook> book;
  Bus bus;
  applog::Logger log{std::make_shared<NoSink>(), applog::Level::kError};
  runtime::FakeClock clock;
  boost::asio::io_context io;
  std::shared_ptr<nearby::NearbyService> svc;
};

World& TheWorld() {
  static World w;
  return w;
}

std::string Replace(std::string text, const std::string& id) {
  for (std::size_t at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at + id.size()))
    text.replace(at, 3, id);
  return text;
}

void CheckStatus(nearby::NearbyService& svc, const std::map<std::string, runtime::SteadyTime>& heard,
                 runtime::SteadyTime now, bool ticked) {
  const NearbyStatus st = svc.Status();
  const std::string own = svc.ownID();
  for (const auto* list : {&st.devices, &st.targets}) {
    if (list->size() > nearby::kMaxDevices)
      Fail("more devices than the table holds", std::to_string(list->size()));
    std::set<std::string> ids;
    for (const NearbyDevice& d : *list) {
      if (!protocol::ValidNearbyID(d.id) || !protocol::ValidDeviceName(d.name))
        Fail("an invalid device listed", d.id);
      if (d.id == own) Fail("the service lists itself", d.id);
      if (!ids.insert(d.id).second) Fail("a device listed twice", d.id);
      auto it = heard.find(d.id);
      if (it == heard.end()) Fail("a device listed that never announced itself", d.id);
      if (ticked && now - it->second > nearby::kDeviceExpiry) Fail("a device outlived its expiry", d.id);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  auto svc = w.Fresh();
  svc->Visible(std::string(nearby::kScreenLease), 1h);
  if (svc->ownID().empty()) Fail("the socket did not open", "");
  w.io.restart();
  w.io.poll();
  bool screen = true, window = false;
  // When each announcing id was last heard (an upper bound of what the
  // table may keep).
  std::map<std::string, runtime::SteadyTime> heard;
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t op = data[pos++];
    bool ticked = false;
    if (op % 2 == 0) {
      if (pos + 3 > size) break;
      const unsigned host = data[pos] % 255 + 1;
      std::size_t n = static_cast<std::size_t>((data[pos + 1] << 8) | data[pos + 2]);
      pos += 3;
      if (n > size - pos) n = size - pos;
      const std::string own = svc->ownID();
      const std::string text = Replace(std::string(reinterpret_cast<const char*>(data + pos), n), own);
      pos += n;
      const udp::endpoint from(boost::asio::ip::make_address_v4(0x7f000000u | host), 9);
      auto b = protocol::DecodeBeacon(text);
      if (b.ok() && b->Valid() && b->kind == "hi") heard[b->id] = w.clock.Now();
      svc->handlePacket(own, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), from);
    } else if (op % 4 == 1) {
      if (pos >= size) break;
      w.clock.Advance(std::chrono::milliseconds(100) * data[pos++]);
      svc->tick();
      ticked = true;
    } else {
      if (pos >= size) break;
      const std::uint8_t bits = data[pos++];
      if ((bits & 1) != screen) {
        screen = bits & 1;
        if (screen) {
          svc->Visible(std::string(nearby::kScreenLease), 1h);
        } else {
          svc->Hidden(std::string(nearby::kScreenLease));
        }
      }
      if (((bits >> 1) & 1) != window) {
        window = (bits >> 1) & 1;
        svc->SetReceiving(window);
      }
      // A socket that closes forgets the table.
      if (svc->ownID().empty()) heard.clear();
      ticked = true;
    }
    CheckStatus(*svc, heard, w.clock.Now(), ticked);
  }
  // The socket closes, and its reading task ends, before the next input.
  svc->Hidden(std::string(nearby::kScreenLease));
  svc->SetReceiving(false);
  svc->tick();
  if (!svc->ownID().empty()) Fail("the socket stayed open without a lease", "");
  w.io.restart();
  w.io.poll();
  return 0;
}
