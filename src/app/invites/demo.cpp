// The demonstration mode of a headless server: one reusable invitation kept
// open at all times, published with its link and code in
// "demo-invites.txt", and read access to one folder for every device that
// joins with it.

#include <time.h>

#include <algorithm>
#include <string>

#include "app/invites/detail.hpp"
#include "app/invites/store.hpp"
#include "app/store/jsonfile.hpp"
#include "runtime/executor.hpp"
#include "runtime/timer.hpp"

namespace vumo::app::invites {

namespace asio = boost::asio;
using runtime::OffLoad;

namespace {

// Unix seconds as 2027-03-05T12:00:00Z.
std::string Rfc3339(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // A year that does not fit the calendar fields gives an empty string, so the line in the file
  // then starts with its tab.
  if (!gmtime_r(&tt, &tm)) return {};
  char buf[32];
  const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string InviteStore::demoShare() const { return d_.demo_share ? d_.demo_share() : std::string(); }

asio::awaitable<void> InviteStore::RunDemo(runtime::Context ctx) {
  // Checked once, on entry: a demo folder that is set later does not start the loop.
  if (demoShare().empty()) co_return;
  runtime::Ticker ticker(*d_.clock, kDemoTick);
  for (;;) {
    // Renewing comes before the first wait, so the invitation and its file are there without a
    // full tick passing.
    co_await renewDemo(ctx);
    Status st = co_await ticker.Wait(ctx);
    if (!st.ok()) co_return;
  }
}

asio::awaitable<void> InviteStore::renewDemo(runtime::Context ctx) {
  const std::int64_t now = nowUnix();
  // Without a registration nothing is created, and a failed creation is only logged: the same
  // condition holds again at the next tick, which retries.
  if (demoNeedsInvite(now) && d_.settings->Get().registered) {
    auto made = co_await createMarked(ctx, kDemoValidity, true, false);
    if (!made) d_.log->Info("failed to create the demo invite", {{"error", made.error()}});
  }
  // Written on every tick, whatever became of the creation, so expired and revoked invitations
  // leave the file too.
  Status written = co_await OffLoad(d_.workers, [this, now] { return writeDemoFile(now); });
  if (!written.ok()) d_.log->Error("failed to write the demo invites file", {{"error", written.error()}});
}

bool InviteStore::demoNeedsInvite(std::int64_t now) const {
  const std::vector<Invitation> open = reusableOpen(now);
  if (open.empty()) return true;
  // The relay may have given less than was asked: its own lifetime counts.
  const Invitation& newest = open.front();
  const std::int64_t lifetime = newest.expires_at - newest.created_at;
  const std::int64_t remaining = newest.expires_at - now;
  // Thirty days are 2,592,000 s, a quarter of them 648,000: 648,000 s left is still enough,
  // 647,999 renews.
  return remaining < lifetime / 4;
}

std::vector<Invitation> InviteStore::reusableOpen(std::int64_t now) const {
  std::vector<Invitation> out;
  {
    // Copies are taken under the lock; sorting and writing them out need it no longer.
    std::lock_guard lk(mu_);
    for (const auto& [id, inv] : created_) {
      if (inv.reusable && inv.state == kStateOpen && inv.expires_at > now) out.push_back(inv);
    }
  }
  // demoNeedsInvite relies on this order: it takes the front as the newest.
  std::stable_sort(out.begin(), out.end(),
                   [](const Invitation& a, const Invitation& b) { return a.created_at > b.created_at; });
  return out;
}

Status InviteStore::writeDemoFile(std::int64_t now) const {
  std::string text;
  for (const Invitation& inv : reusableOpen(now)) {
    const InviteView v = view(inv);
    text += Rfc3339(inv.expires_at);
    text += '\t';
    text += v.link;
    text += '\t';
    text += v.code;
    text += '\n';
  }
  // With no open invitation the text is empty and the file is still replaced.
  return writeFileAtomic(d_.demo_file, text);
}

void InviteStore::grantDemoShare(const std::string& id) {
  const std::string folder = demoShare();
  if (folder.empty() || !d_.shares) return;
  auto granted = d_.shares->Grant(folder, id);
  if (!granted) {
    d_.log->Error("failed to share the demo folder", {{"vumo", id}, {"error", granted.error()}});
    return;
  }
  d_.bus->Changed();
}

}  // namespace vumo::app::invites
