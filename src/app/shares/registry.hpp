#pragma once
// The share registry: the folders this device shares, each with the devices
// that may browse it and those of them that may also write into it, kept in
// "shares.json" in the data root. It validates, normalises, stores and
// answers membership questions; it knows nothing of sessions or the network.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/services.hpp"
#include "base/error.hpp"

namespace vumo::app::shares {

// Longest share name, in bytes.
inline constexpr std::size_t kMaxShareName = 80;

// A name is valid with 1 to 80 bytes and no NUL, CR or LF byte.
bool ValidShareName(std::string_view name);

// The folder rule of Add and Grant: white space trimmed, absolute, cleaned
// lexically, an existing folder. When the last element is a symbolic link the
// folder it leads to is kept instead (the link itself could later be pointed
// elsewhere). "share_path_invalid" otherwise.
Result<std::string> ShareFolder(std::string_view path);

// The ids without empty ones and repeats, first occurrence kept.
std::vector<std::string> UniqueIDs(const std::vector<std::string>& ids);

class Registry final : public ShareStore {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds now
  // file: the path of "shares.json". Without a clock, the system's.
  explicit Registry(std::string file, Clock now_s = nullptr);

  Status Init() override;
  std::vector<Share> List() const override;
  std::optional<Share> Get(std::string_view id) const override;
  std::vector<Share> VisibleTo(std::string_view device) const override;
  Result<Share> Add(std::string_view path, std::vector<std::string> devices) override;
  Result<Share> Grant(std::string_view path, std::string_view device) override;
  Result<Share> Update(std::string_view id, const ShareUpdate& change) override;
  Status Remove(std::string_view id) override;
  Status RemoveVumo(std::string_view device) override;

 private:
  std::vector<Share> sortedLocked() const;
  Status saveLocked() const;

  const std::string file_;
  const Clock now_s_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Share, std::less<>> shares_;
};

std::shared_ptr<ShareStore> NewShareStore(std::string file, Registry::Clock now_s = nullptr);

}  // namespace vumo::app::shares
