#pragma once
// The relay's lasting state: registered devices and invitations (and the
// reports devices file), in one SQLite file. Every statement is prepared with
// parameters; nothing from outside is ever put into SQL text.
//
// Calls block on the file: the server runs them on its worker pool. Signing
// keys are also kept in memory so that checking a request's signature never
// touches the file.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/card.hpp"

struct sqlite3;

namespace vumo::relay {

struct InviteRecord {
  std::string id;
  std::string owner;
  std::string token_hash;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  bool reusable = false;
  std::string state;  // "open", "used" or "revoked"; "expired" is computed when listing
  std::string used_by;
  std::int64_t uses = 0;
};

struct RegisterOutcome {
  bool created = false;  // the device was new
  std::string invite_id;
  std::optional<protocol::Card> inviter;
};

struct ReportRecord {
  std::string reporter;
  std::string target;
  std::string reason;
  std::string text;
  std::int64_t at = 0;
};

class Store {
 public:
  // Opens (creating when missing, mode 0600) the database file.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // From memory; safe on any thread.
  std::optional<Bytes> SignKey(const std::string& id) const;
  std::optional<protocol::Card> GetCard(const std::string& id) const;
  std::size_t DeviceCount() const;

  // Registers a device whose card has been validated. Idempotent: the same
  // card again succeeds (its name is updated). Errors: "device_conflict" (a
  // registered device of that id has other keys), "registry_full" (a new
  // device beyond max_devices; 0 means no limit).
  Result<RegisterOutcome> Register(const protocol::Card& card, std::int64_t now, std::size_t max_devices);
  // The same through an invitation named by its token hash, in one
  // transaction: "invite_unknown", "invite_revoked", "invite_expired",
  // "invite_used", "invite_own" besides the errors above. A device that used
  // a one-use invitation may register with it again and gets the same answer.
  Result<RegisterOutcome> RegisterWithInvite(const protocol::Card& card, const std::string& token_hash,
                                             std::int64_t now, std::size_t max_devices);
  // Removes a device with its invitations; "device_unknown" when absent.
  Status DeleteDevice(const std::string& id);

  // "invite_limit" when the owner already holds max_open open invitations,
  // "invite_invalid" when the token hash is already in use.
  Result<InviteRecord> CreateInvite(const std::string& owner, const std::string& token_hash,
                                    std::int64_t ttl_seconds, bool reusable, std::int64_t now,
                                    std::int64_t max_open);
  Result<std::vector<InviteRecord>> ListInvites(const std::string& owner, std::int64_t now);
  // "invite_unknown" for an id the owner does not hold (or already revoked).
  Status RevokeInvite(const std::string& owner, const std::string& id);

  // "report_limit" when the reporter filed max_per_day reports in the last day.
  Status AddReport(const ReportRecord& report, int max_per_day);
  Result<std::vector<ReportRecord>> Reports();

  Status SetWakeToken(const std::string& id, const std::string& token);
  // Notes that the device was seen (written at most once an hour per device).
  Status TouchLastSeen(const std::string& id, std::int64_t now);
  // Removes devices not seen since the cutoff; returns their ids.
  Result<std::vector<std::string>> PruneInactive(std::int64_t cutoff);

 private:
  explicit Store(sqlite3* db);
  Status Exec(const char* sql);
  Result<RegisterOutcome> RegisterLocked(const protocol::Card& card, std::int64_t now,
                                         std::size_t max_devices, const std::string& invited_by,
                                         const std::string& invite_id);
  Result<std::optional<InviteRecord>> FindInviteByTokenLocked(const std::string& token_hash);

  sqlite3* db_;
  std::mutex db_mu_;             // the connection; taken before cache_mu_
  mutable std::mutex cache_mu_;  // the maps below, held only for map work
  std::map<std::string, protocol::Card> cards_;
  std::map<std::string, std::int64_t> last_seen_;
};

}  // namespace vumo::relay
