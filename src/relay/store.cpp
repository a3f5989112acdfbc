/*
 * Keeps devices, invitations and reports in SQLite and mirrors each device's card and last-seen
 * time in memory. Opening prepares the file and schema, then loads the mirror; later card lookups
 * read memory alone, while changes and lists go to the file. A writer takes the database mutex,
 * runs its statements, in a transaction when several must agree, and updates the mirror only once
 * the file has accepted the change. So a failed write leaves both sides as they were. The database
 * mutex comes before the cache mutex wherever both are held.
 */
#include "relay/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

namespace vumo::relay {
namespace {

// A prepared statement; every value reaches SQLite through a bind.
class Stmt {
 public:
  // A failed prepare leaves the pointer null, and Step then answers SQLITE_ERROR, so callers can
  // bind and step without checking ok() first.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  // Parameters are numbered from 1, while the result columns read below count from 0.
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary may be passed.
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, ByteView v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  // The text is fetched before its length because fetching can convert the value and change the
  // byte count. Using that count keeps embedded zero bytes; a NULL column reads as an empty
  // string.
  std::string Text(int c) const {
    auto p = sqlite3_column_text(st_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, c)) : std::string();
  }
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as
  // empty Bytes.
  Bytes Blob(int c) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, c));
    return p ? Bytes(p, p + sqlite3_column_bytes(st_, c)) : Bytes();
  }
  std::int64_t Int(int c) const { return sqlite3_column_int64(st_, c); }
  std::string ErrorText() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Reads the connection's latest error, so call it before anything else runs on that connection. In
// an early return it is evaluated before the Tx destructor issues its ROLLBACK.
Error DbError(sqlite3* db) { return Error("store_failed", sqlite3_errmsg(db)); }

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so what a transaction reads, such as a count or
    // an invitation's state, cannot be changed by another writer before it acts on it.
    ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Tx() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  Status Commit() {
    // Set before the attempt because both outcomes finish the transaction here; the destructor
    // must not roll back a second time.
    done_ = true;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The message is saved first, since the ROLLBACK would replace it. The rollback is needed
      // because a failed COMMIT can leave the transaction open on the shared connection.
      Error e = DbError(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    }
    return Ok();
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// Runs at every open, so each statement must tolerate existing objects; IF NOT EXISTS also means
// that editing a column here does not alter a table already in a file. No foreign keys are
// declared, so removing a device's rows from other tables is up to DeleteDevice. The paired key of
// invite_uses allows one row per device and invitation.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sign_pub BLOB NOT NULL,
  kx_pub BLOB NOT NULL,
  registered_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  invited_by TEXT NOT NULL DEFAULT '',
  invite_id TEXT NOT NULL DEFAULT '',
  wake_token TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS invites (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  reusable INTEGER NOT NULL,
  state TEXT NOT NULL,
  used_by TEXT NOT NULL DEFAULT '',
  uses INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS invites_owner ON invites(owner);
CREATE TABLE IF NOT EXISTS invite_uses (
  invite_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (invite_id, device_id)
);
CREATE TABLE IF NOT EXISTS reports (
  reporter TEXT NOT NULL,
  target TEXT NOT NULL,
  reason TEXT NOT NULL,
  text TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_reporter ON reports(reporter, at);
)sql";

// 16 random bytes become 32 hexadecimal characters.
std::string NewId() {
  auto b = crypto::RandomBytes(16);
  return crypto::HexEncode(b);
}

// Reads by position, in the order of VUMO_INVITE_COLUMNS; change the two together. The statement
// must be standing on a row.
InviteRecord ReadInvite(const Stmt& s) {
  InviteRecord r;
  r.id = s.Text(0);
  r.owner = s.Text(1);
  r.token_hash = s.Text(2);
  r.created_at = s.Int(3);
  r.expires_at = s.Int(4);
  r.reusable = s.Int(5) != 0;
  r.state = s.Text(6);
  r.used_by = s.Text(7);
  r.uses = s.Int(8);
  return r;
}

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time.
#define VUMO_INVITE_COLUMNS "id, owner, token_hash, created_at, expires_at, reusable, state, used_by, uses"

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // Create the file with mode 0600 ourselves: SQLite would follow the umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("store_failed", "cannot open " + path);
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. Its message has to be read
    // before the close, and closing a null handle does nothing.
    Error e = db ? DbError(db) : Error("store_failed", "cannot open " + path);
    sqlite3_close(db);
    return e;
  }
  // From here the Store owns the connection, so every early return below closes it. The statement
  // declared later is destroyed first, as sqlite3_close requires.
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to 5000 ms for a lock held by another connection before reporting busy.
  sqlite3_busy_timeout(db, 5000);
  VUMO_TRY_STATUS(store->Exec("PRAGMA journal_mode=WAL"));
  // With a write-ahead log, NORMAL leaves out the sync at each commit: a power cut may lose the
  // latest commits but does not corrupt the file.
  VUMO_TRY_STATUS(store->Exec("PRAGMA synchronous=NORMAL"));
  VUMO_TRY_STATUS(store->Exec("PRAGMA foreign_keys=ON"));
  VUMO_TRY_STATUS(store->Exec(kSchema));
  // The write-ahead log and its index are created by SQLite; keep them private too.
  ::chmod((path + "-wal").c_str(), 0600);
  ::chmod((path + "-shm").c_str(), 0600);

  Stmt s(db, "SELECT id, name, sign_pub, kx_pub, last_seen FROM devices");
  if (!s.ok()) return DbError(db);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    protocol::Card c{s.Text(0), s.Text(1), s.Blob(2), s.Blob(3)};
    // The maps are filled without a lock because no other thread can reach the store yet. The id
    // is used here before the card is moved from.
    store->last_seen_[c.id] = s.Int(4);
    store->cards_[c.id] = std::move(c);
  }
  if (rc != SQLITE_DONE) return DbError(db);
  return store;
}

Store::Store(sqlite3* db) : db_(db) {}
Store::~Store() { sqlite3_close(db_); }

Status Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied before being released with sqlite3_free.
    std::string text = msg ? msg : "sqlite error";
    sqlite3_free(msg);
    return Error("store_failed", text);
  }
  return Ok();
}

std::optional<Bytes> Store::SignKey(const std::string& id) const {
  std::lock_guard lock(cache_mu_);
  auto it = cards_.find(id);
  if (it == cards_.end()) return std::nullopt;
  // Returns a copy, so the key stays valid after the lock is released even if the device is then
  // deleted.
  return it->second.sign_pub;
}

std::optional<protocol::Card> Store::GetCard(const std::string& id) const {
  std::lock_guard lock(cache_mu_);
  auto it = cards_.find(id);
  if (it == cards_.end()) return std::nullopt;
  return it->second;
}

std::size_t Store::DeviceCount() const {
  std::lock_guard lock(cache_mu_);
  return cards_.size();
}

// The caller holds db_mu_ and updates the maps itself after a successful write; this only reads
// them. The maps change only under db_mu_ too, so the card and the count checked here stay true
// until the caller is finished.
Result<RegisterOutcome> Store::RegisterLocked(const protocol::Card& card, std::int64_t now,
                                              std::size_t max_devices, const std::string& invited_by,
                                              const std::string& invite_id) {
  RegisterOutcome out;
  auto existing = GetCard(card.id);
  if (existing) {
    if (existing->sign_pub != card.sign_pub || existing->kx_pub != card.kx_pub)
      return Error("device_conflict");
    // Only the name and the time change: a device already registered keeps its first inviter, even
    // when it comes back through another invitation.
    Stmt s(db_, "UPDATE devices SET name = ?1, last_seen = ?2 WHERE id = ?3");
    s.Bind(1, card.name).Bind(2, now).Bind(3, card.id);
    if (s.Step() != SQLITE_DONE) return DbError(db_);
  } else {
    // Checked for new devices only. With max_devices 2 and two registered, a third is refused
    // while either of the two can still register again.
    if (max_devices != 0 && DeviceCount() >= max_devices) return Error("registry_full");
    // ?5 is used twice, so registered_at and last_seen start out equal.
    Stmt s(
        db_,
        "INSERT INTO devices (id, name, sign_pub, kx_pub, registered_at, last_seen, invited_by, invite_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)");
    s.Bind(1, card.id).Bind(2, card.name).Bind(3, ByteView(card.sign_pub)).Bind(4, ByteView(card.kx_pub));
    s.Bind(5, now).Bind(6, invited_by).Bind(7, invite_id);
    if (s.Step() != SQLITE_DONE) return DbError(db_);
    out.created = true;
  }
  return out;
}

Result<RegisterOutcome> Store::Register(const protocol::Card& card, std::int64_t now,
                                        std::size_t max_devices) {
  std::lock_guard db_lock(db_mu_);
  // One statement commits by itself, so no Tx is needed; the empty strings record that no
  // invitation was involved.
  auto out = RegisterLocked(card, now, max_devices, "", "");
  if (!out) return out;
  std::lock_guard lock(cache_mu_);
  cards_[card.id] = card;
  last_seen_[card.id] = now;
  return out;
}

Result<std::optional<InviteRecord>> Store::FindInviteByTokenLocked(const std::string& token_hash) {
  Stmt s(db_, "SELECT " VUMO_INVITE_COLUMNS " FROM invites WHERE token_hash = ?1");
  s.Bind(1, token_hash);
  int rc = s.Step();
  // An absent token is a successful, empty result, which callers must tell apart from a database
  // error.
  if (rc == SQLITE_DONE) return std::optional<InviteRecord>();
  if (rc != SQLITE_ROW) return DbError(db_);
  return std::optional<InviteRecord>(ReadInvite(s));
}

Result<RegisterOutcome> Store::RegisterWithInvite(const protocol::Card& card, const std::string& token_hash,
                                                  std::int64_t now, std::size_t max_devices) {
  std::lock_guard db_lock(db_mu_);
  Tx tx(db_);
  if (!tx.ok()) return DbError(db_);
  auto found = FindInviteByTokenLocked(token_hash);
  if (!found) return found.error();
  if (!*found) return Error("invite_unknown");
  InviteRecord inv = **found;
  // An invitation counts only while its owner is registered. db_mu_ keeps the owner from being
  // deleted before the commit.
  auto inviter = GetCard(inv.owner);
  if (!inviter) return Error("invite_unknown");
  if (inv.state == "revoked") return Error("invite_revoked");
  if (inv.owner == card.id) return Error("invite_own");

  // A repeat is a device that already used this invitation. It skips the expiry test and the use
  // counting below, so a retry after a lost answer succeeds and does not raise uses.
  bool repeat = false;
  if (inv.reusable) {
    Stmt s(db_, "SELECT 1 FROM invite_uses WHERE invite_id = ?1 AND device_id = ?2");
    s.Bind(1, inv.id).Bind(2, card.id);
    int rc = s.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return DbError(db_);
    repeat = rc == SQLITE_ROW;
  } else if (inv.state == "used") {
    if (inv.used_by != card.id) return Error("invite_used");
    repeat = true;
  }
  // The final second still counts: with expires_at 1600, a first use at 1600 passes and one at
  // 1601 is refused. CreateInvite and ListInvites draw the line at the same point.
  if (!repeat && now > inv.expires_at) return Error("invite_expired");

  auto out = RegisterLocked(card, now, max_devices, inv.owner, inv.id);
  if (!out) return out;
  if (!repeat) {
    if (inv.reusable) {
      // The use row is what marks a later attempt as a repeat, so it must commit together with the
      // counter.
      Stmt u(db_, "INSERT INTO invite_uses (invite_id, device_id, at) VALUES (?1, ?2, ?3)");
      u.Bind(1, inv.id).Bind(2, card.id).Bind(3, now);
      if (u.Step() != SQLITE_DONE) return DbError(db_);
      Stmt c(db_, "UPDATE invites SET uses = uses + 1 WHERE id = ?1");
      c.Bind(1, inv.id);
      if (c.Step() != SQLITE_DONE) return DbError(db_);
    } else {
      Stmt c(db_, "UPDATE invites SET state = 'used', used_by = ?1, uses = 1 WHERE id = ?2");
      c.Bind(1, card.id).Bind(2, inv.id);
      if (c.Step() != SQLITE_DONE) return DbError(db_);
    }
  }
  // The maps are touched only after this succeeds; earlier returns leave the rollback to tx.
  VUMO_TRY_STATUS(tx.Commit());
  out->invite_id = inv.id;
  out->inviter = *inviter;
  std::lock_guard lock(cache_mu_);
  cards_[card.id] = card;
  last_seen_[card.id] = now;
  return out;
}

Status Store::DeleteDevice(const std::string& id) {
  std::lock_guard db_lock(db_mu_);
  if (!GetCard(id)) return Error("device_unknown");
  Tx tx(db_);
  if (!tx.ok()) return DbError(db_);
  // Each table holds the device's id in a different column, and the shared transaction removes all
  // these rows or none. Reports are left in place.
  for (const char* sql : {"DELETE FROM devices WHERE id = ?1", "DELETE FROM invites WHERE owner = ?1",
                          "DELETE FROM invite_uses WHERE device_id = ?1"}) {
    Stmt s(db_, sql);
    s.Bind(1, id);
    if (s.Step() != SQLITE_DONE) return DbError(db_);
  }
  VUMO_TRY_STATUS(tx.Commit());
  std::lock_guard lock(cache_mu_);
  // From here SignKey finds no key for this id.
  cards_.erase(id);
  last_seen_.erase(id);
  return Ok();
}

Result<InviteRecord> Store::CreateInvite(const std::string& owner, const std::string& token_hash,
                                         std::int64_t ttl_seconds, bool reusable, std::int64_t now,
                                         std::int64_t max_open) {
  std::lock_guard db_lock(db_mu_);
  Tx tx(db_);
  if (!tx.ok()) return DbError(db_);
  {
    // The inner block finalizes this SELECT, still standing on its row, before the insert. Expired
    // invitations keep the state 'open' in the file, so the time test is what stops them counting
    // towards the limit.
    Stmt s(db_, "SELECT COUNT(*) FROM invites WHERE owner = ?1 AND state = 'open' AND expires_at >= ?2");
    s.Bind(1, owner).Bind(2, now);
    if (s.Step() != SQLITE_ROW) return DbError(db_);
    // Zero or a negative max_open means no limit. With max_open 3, a third open invitation is
    // accepted and a fourth refused.
    if (max_open > 0 && s.Int(0) >= max_open) return Error("invite_limit");
  }
  // Looked up first so that a duplicate gets its own error code rather than the general
  // store_failed of the UNIQUE constraint. Revoked and used invitations keep their rows, so their
  // hashes stay taken.
  auto dup = FindInviteByTokenLocked(token_hash);
  if (!dup) return dup.error();
  if (*dup) return Error("invite_invalid");
  // Built by hand rather than read back; the used_by and uses defaults of InviteRecord match the
  // column defaults, so the result equals the stored row.
  InviteRecord r;
  r.id = NewId();
  r.owner = owner;
  r.token_hash = token_hash;
  r.created_at = now;
  r.expires_at = now + ttl_seconds;
  r.reusable = reusable;
  r.state = "open";
  Stmt s(db_,
         "INSERT INTO invites (id, owner, token_hash, created_at, expires_at, reusable, state) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open')");
  s.Bind(1, r.id).Bind(2, owner).Bind(3, token_hash).Bind(4, r.created_at).Bind(5, r.expires_at);
  s.Bind(6, std::int64_t{reusable ? 1 : 0});
  if (s.Step() != SQLITE_DONE) return DbError(db_);
  VUMO_TRY_STATUS(tx.Commit());
  return r;
}

Result<std::vector<InviteRecord>> Store::ListInvites(const std::string& owner, std::int64_t now) {
  std::lock_guard db_lock(db_mu_);
  // Invitations created in the same second are ordered by rowid.
  Stmt s(db_, "SELECT " VUMO_INVITE_COLUMNS
              " FROM invites WHERE owner = ?1 AND state != 'revoked' ORDER BY created_at, rowid");
  s.Bind(1, owner);
  std::vector<InviteRecord> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    auto r = ReadInvite(s);
    // A reusable invitation stays open however many devices used it, until it expires.
    if (r.state == "open" && now > r.expires_at) r.state = "expired";
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return DbError(db_);
  return out;
}

Status Store::RevokeInvite(const std::string& owner, const std::string& id) {
  std::lock_guard db_lock(db_mu_);
  // A used invitation can be revoked as well; RegisterWithInvite tests for revocation first, so
  // its earlier user is then refused too.
  Stmt s(db_, "UPDATE invites SET state = 'revoked' WHERE id = ?1 AND owner = ?2 AND state != 'revoked'");
  s.Bind(1, id).Bind(2, owner);
  if (s.Step() != SQLITE_DONE) return DbError(db_);
  // The count belongs to the latest change on this connection, which is the UPDATE above because
  // db_mu_ is still held.
  if (sqlite3_changes(db_) == 0) return Error("invite_unknown");
  return Ok();
}

Status Store::AddReport(const ReportRecord& report, int max_per_day) {
  std::lock_guard db_lock(db_mu_);
  Tx tx(db_);
  if (!tx.ok()) return DbError(db_);
  {
    Stmt s(db_, "SELECT COUNT(*) FROM reports WHERE reporter = ?1 AND at > ?2");
    // A sliding window rather than a calendar day: for a report at 100000, those after 13600 count
    // and one at exactly 13600 does not.
    s.Bind(1, report.reporter).Bind(2, report.at - 86400);
    if (s.Step() != SQLITE_ROW) return DbError(db_);
    if (s.Int(0) >= max_per_day) return Error("report_limit");
  }
  Stmt s(db_, "INSERT INTO reports (reporter, target, reason, text, at) VALUES (?1, ?2, ?3, ?4, ?5)");
  s.Bind(1, report.reporter)
      .Bind(2, report.target)
      .Bind(3, report.reason)
      .Bind(4, report.text)
      .Bind(5, report.at);
  if (s.Step() != SQLITE_DONE) return DbError(db_);
  return tx.Commit();
}

Result<std::vector<ReportRecord>> Store::Reports() {
  std::lock_guard db_lock(db_mu_);
  Stmt s(db_, "SELECT reporter, target, reason, text, at FROM reports ORDER BY at, rowid");
  std::vector<ReportRecord> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4)});
  if (rc != SQLITE_DONE) return DbError(db_);
  return out;
}

Status Store::SetWakeToken(const std::string& id, const std::string& token) {
  std::lock_guard db_lock(db_mu_);
  Stmt s(db_, "UPDATE devices SET wake_token = ?1 WHERE id = ?2");
  s.Bind(1, token).Bind(2, id);
  if (s.Step() != SQLITE_DONE) return DbError(db_);
  // SQLite counts matched rows even when the value stays the same, so zero means the device is
  // absent, not that the token was unchanged.
  if (sqlite3_changes(db_) == 0) return Error("device_unknown");
  return Ok();
}

Status Store::TouchLastSeen(const std::string& id, std::int64_t now) {
  {
    std::lock_guard lock(cache_mu_);
    auto it = last_seen_.find(id);
    if (it == last_seen_.end()) return Error("device_unknown");
    // With a stored time of 10000, a call at 13599 returns without writing and one at 13600
    // writes. The stored time can thus trail real activity by almost an hour, which matters when
    // choosing a prune cutoff. A clock that went backwards writes nothing.
    if (now - it->second < 3600) return Ok();
  }
  // The cache lock was released above because db_mu_ must be taken first. Two threads may both get
  // this far; the second write is merely redundant.
  std::lock_guard db_lock(db_mu_);
  Stmt s(db_, "UPDATE devices SET last_seen = ?1 WHERE id = ?2");
  s.Bind(1, now).Bind(2, id);
  if (s.Step() != SQLITE_DONE) return DbError(db_);
  std::lock_guard lock(cache_mu_);
  // The device may have been deleted since the first check. Looking it up again, instead of
  // assigning by key, avoids bringing back an entry for it.
  if (auto it = last_seen_.find(id); it != last_seen_.end()) it->second = now;
  return Ok();
}

Result<std::vector<std::string>> Store::PruneInactive(std::int64_t cutoff) {
  // The ids are copied out because DeleteDevice takes both mutexes itself and would deadlock if
  // cache_mu_ were still held.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(cache_mu_);
    for (const auto& [id, seen] : last_seen_) {
      if (seen < cutoff) ids.push_back(id);
    }
  }
  std::vector<std::string> removed;
  for (const auto& id : ids) {
    auto st = DeleteDevice(id);
    if (st.ok()) {
      // Each device is deleted in its own transaction. One that someone else removed in the
      // meantime is skipped and not reported as removed here.
      removed.push_back(id);
    } else if (!st.error().is("device_unknown")) {
      return st.error();
    }
  }
  return removed;
}

}  // namespace vumo::relay
