// Two application objects with the program's transfer engine, scheduler and
// offer handlers against one vumo-relay process, and what the tests of
// transfers between them share: sources with chosen times, queueing, waits
// for a job's state and the check that a file arrived intact.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.hpp"
#include "app/engine/engine.hpp"
#include "app/pipe/opener.hpp"
#include "app/store/job.hpp"
#include "app/transfer/service.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "fixture.hpp"
#include "relay_testing/client.hpp"

namespace vumo::app::testing {

namespace transfer_fixture_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relay::testing::RelayProcess;
using runtime::Context;
}  // namespace transfer_fixture_detail
using namespace transfer_fixture_detail;

// A device with the program's transfer engine and scheduler, receiving into
// a download folder of its own.
struct Device : AppDevice {
  std::string downloads;
  std::optional<Job> job(const std::string& id) const { return app->jobs().Get(id); }
};

// Waits (bounded, generously: the machine is shared) until pred holds.
inline bool Within(const std::function<bool()>& pred, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}
// Transfers on a loaded machine get longer than the fixture gives.
inline bool Patiently(const std::function<bool()>& pred) { return Within(pred, 120s); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Sha256Hex(const std::string& bytes) {
  crypto::Sha256 h;
  h.Update(bytes);
  auto d = h.Final();
  return crypto::HexEncode(ByteView(d.data(), d.size()));
}

inline std::int64_t MtimeMs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Content that is easy to find in a capture: a marker, then pseudo-random
// bytes.
inline std::string Content(std::size_t size, std::uint32_t seed, const std::string& marker) {
  std::string s(size, '\0');
  std::uint32_t x = seed | 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  for (std::size_t i = 0; i < marker.size() && i < size; ++i) s[i] = marker[i];
  return s;
}

// Part files anywhere below the folder.
inline std::vector<std::string> PartFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().string().ends_with(".vumopart")) out.push_back(e.path().string());
  }
  return out;
}

class TransferFixture : public AppRelayFixture {
 protected:
  // A registered device with the program's transfer engine and scheduler;
  // `offers` and `batch_offers` replace the offer handlers when given, and
  // `more` changes the wiring last.
  Device& MakeDevice(const std::string& name, Wiring::EnvelopeTask offers = {},
                     Wiring::EnvelopeTask batch_offers = {}, std::function<void(Wiring&)> more = {}) {
    Device& d = Make<Device>(name, [offers, batch_offers, more](Wiring& w, Device&) {
      w.pipes = [](app::App& a) { return pipe::NewAppPipes(a); };
      w.schedule = [](app::App& a, Context ctx) { return a.engine().scheduleLoop(std::move(ctx)); };
      w.clean_spool = [](app::App& a) { a.engine().CleanSpool(); };
      transfer::WireTransfers(w);
      if (offers) w.receive_offer = offers;
      if (batch_offers) w.receive_batch_offer = batch_offers;
      if (more) more(w);
    });
    d.downloads = d.root + "/downloads";
    EXPECT_TRUE(d.app->settings().Update(SettingsUpdate{.download_dir = d.downloads}).ok());
    return d;
  }
  void Acquaint(Device& a, Device& b) {
    ASSERT_TRUE(Patiently([&] { return a.app->isOnline(b.id()) && b.app->isOnline(a.id()); }));
    ASSERT_TRUE(Patiently(
        [&] { return a.app->vumoHas(b.id(), "sealed_ctrl") && b.app->vumoHas(a.id(), "sealed_ctrl"); }));
  }
  // Two linked devices, running and acquainted.
  std::pair<Device*, Device*> Pair(Wiring::EnvelopeTask offers = {}, Wiring::EnvelopeTask batch_offers = {}) {
    Device& a = MakeDevice("Alpha");
    Device& b = MakeDevice("Beta", std::move(offers), std::move(batch_offers));
    Link(a, b);
    Start(a);
    Start(b);
    Acquaint(a, b);
    return {&a, &b};
  }

  // Writes a source file (name may have folders) with a modification time
  // of its own.
  std::string Source(const std::string& name, const std::string& bytes, std::int64_t mtime_ms) {
    std::string path = SourceDir() + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    struct timespec t[2];
    t[0].tv_sec = mtime_ms / 1000;
    t[0].tv_nsec = (mtime_ms % 1000) * 1000000;
    t[1] = t[0];
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    return path;
  }

  // Queues one file and gives its job id.
  std::string Queue(Device& from, Device& to, const std::string& path) {
    Result<int> n = Block(from.app->engine().EnqueuePaths(to.id(), {path}));
    EXPECT_TRUE(n.ok() && *n == 1) << (n.ok() ? "" : n.error().text());
    auto jobs = from.app->jobs().Select([&](const Job& j) { return j.source_path == path; });
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? "" : jobs.back().id;
  }

  // Outgoing jobs added in one step, so that one scheduling pass sees them
  // all: as a folder's files are queued, but with sources the test chose.
  std::vector<std::string> AddJobs(Device& from, Device& to, const std::vector<std::string>& paths,
                                   const std::vector<std::string>& names) {
    std::vector<Job> jobs;
    const std::string group = NewJobID();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Job j;
      j.id = NewJobID();
      j.direction = std::string(kDirectionOut);
      j.vumo_id = to.id();
      j.name = names[i];
      j.group_id = group;
      j.group_name = "Set";
      j.source_path = paths[i];
      struct stat st {};
      if (::stat(paths[i].c_str(), &st) == 0) {
        j.size = st.st_size;
        j.mtime = MtimeMs(paths[i]);
      } else {
        j.size = 5;
        j.mtime = 1700000000000;
      }
      j.state = std::string(kJobQueued);
      jobs.push_back(j);
    }
    from.app->jobs().Add(jobs);
    from.app->Kick();
    std::vector<std::string> ids;
    for (const Job& j : jobs) ids.push_back(j.id);
    return ids;
  }

  bool EndsIn(Device& d, const std::string& id, std::string_view state) {
    return Patiently([&] {
      auto j = d.job(id);
      return j && j->state == state;
    });
  }

  // Both jobs done, the file published byte for byte with its time, and no
  // part file left.
  void ExpectDelivered(Device& from, Device& to, const std::string& id, const std::string& path) {
    ASSERT_TRUE(EndsIn(from, id, kJobDone)) << from.job(id)->state << " " << from.job(id)->error;
    ASSERT_TRUE(EndsIn(to, id, kJobDone));
    const std::string bytes = ReadAll(path);
    auto in = to.job(id);
    auto out = from.job(id);
    EXPECT_EQ(ReadAll(in->saved_as), bytes);
    EXPECT_EQ(in->sha256, Sha256Hex(bytes));
    EXPECT_EQ(out->sha256, in->sha256);
    EXPECT_EQ(out->transferred, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(MtimeMs(in->saved_as), MtimeMs(path));
    EXPECT_TRUE(out->checkpoints.empty());
  }

  // The offsets the receiver accepted for the job, in order.
  static std::vector<std::int64_t> Accepted(Device& d, const std::string& id) {
    std::vector<std::int64_t> out;
    const std::string log = d.sink->Text();
    const std::string head = "offer accepted";
    for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      std::size_t end = log.find('\n', at);
      std::string line = log.substr(at, end - at);
      if (line.find(id) == std::string::npos) continue;
      std::size_t o = line.find("offset=");
      if (o != std::string::npos) out.push_back(std::stoll(line.substr(o + 7)));
    }
    return out;
  }
};

}  // namespace vumo::app::testing
