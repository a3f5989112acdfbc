/*
 * Builds an application's share session state, hooks it into the wiring, and does two jobs for the
 * owner: cutting search results into pages and remembering fetches. The wiring's factory makes a
 * new state object on each call, while the other hooks pass their App on to the handlers. A fetch
 * is first claimed by key, and callers with the same key share one record under the memory's own
 * mutex.
 */
#include "app/shares/sessions.hpp"

#include <algorithm>
#include <iterator>

#include "app/core/app.hpp"
#include "app/shares/client.hpp"
#include "app/shares/server.hpp"

namespace vumo::app::shares {

protocol::SearchResult searchPage(protocol::SearchResult all, std::int64_t offset, std::int64_t limit) {
  const auto n = static_cast<std::int64_t>(all.entries.size());
  const std::int64_t from = std::clamp<std::int64_t>(offset, 0, n);
  // With 250 hits, offset 100 and limit 500, the page ends at 200 and next is 200; from offset 200
  // it ends at 250 and next is 0.
  const std::int64_t to = std::min(n, from + std::min(limit, kMaxSearchPage));
  protocol::SearchResult page;
  page.entries.assign(std::make_move_iterator(all.entries.begin() + from),
                      std::make_move_iterator(all.entries.begin() + to));
  page.total = n;
  page.next = to < n ? to : 0;
  page.partial = all.partial;
  return page;
}

std::pair<std::shared_ptr<fetchRecord>, bool> fetchMemory::claim(const std::string& key) {
  const runtime::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  // Erasing comes before the lookup, so an expired record is never joined. Age counts from the
  // claim and asking again does not renew it; callers already holding an erased record keep it
  // alive.
  std::erase_if(records_, [&](const auto& kv) { return now - kv.second->at > keep_; });
  auto it = records_.find(key);
  if (it != records_.end()) return {it->second, false};
  auto record = std::make_shared<fetchRecord>();
  record->at = now;
  records_.emplace(key, record);
  return {record, true};
}

AppShareSessions::AppShareSessions(App& a, ShareOps o, SessionTimes t)
    : app(a),
      ops(std::move(o)),
      times(t),
      fetches(a.clock(), t.fetch_memory),
      chunks(a.clock()),
      indexes(shareIndexes::New(a.searchIndexDir(), a.clock())) {}

AppShareSessions* SessionsOf(App& app) { return dynamic_cast<AppShareSessions*>(&app.shareSessions()); }

std::shared_ptr<ShareSessions> NewAppShareSessions(App& app, ShareOps ops, SessionTimes times) {
  return std::make_shared<AppShareSessions>(app, std::move(ops), times);
}

void WireShareSessions(Wiring& w, ShareOps ops, SessionTimes times) {
  // Each call copies ops, so the factory can run more than once.
  w.share_sessions = [ops = std::move(ops), times](App& a) -> Result<std::shared_ptr<ShareSessions>> {
    return NewAppShareSessions(a, ops, times);
  };
  w.serve_share_open = [](App& a, protocol::Envelope env) { return serveShareOpen(a, std::move(env)); };
  w.fail_share_openings = [](App& a, const Error& err) { failShareOpenings(a, err); };
  w.close_share_sessions = [](App& a, const std::string& id) { closeShareSessions(a, id); };
}

}  // namespace vumo::app::shares
