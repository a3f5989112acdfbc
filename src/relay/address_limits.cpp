/*
 * Counts, per address key, the connections open now and the registrations of the last hour, both
 * under one mutex. TakeConnection raises a count and hands out a slot carrying the key; when the
 * slot is released, GiveBack lowers the count again. A slot points back at its AddressLimits,
 * which must therefore outlive it.
 */
#include "relay/address_limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vumo::relay {

std::string AddressKey(std::string_view address) {
  std::string text(address);
  if (text.find(':') == std::string::npos) return text;
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
  // Clears the low 64 bits, so 2001:db8:1:2:3:4:5:6 prints as 2001:db8:1:2::, however the address
  // was spelled.
  std::memset(a.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &a, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first, or its count would stay raised.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void ConnectionSlot::Release() {
  if (owner_) std::exchange(owner_, nullptr)->GiveBack(key_);
}

AddressLimits::AddressLimits(const Config& config)
    : max_connections_(config.max_connections_per_address),
      limit_registrations_(config.registrations_per_address > 0),
      registrations_(static_cast<std::size_t>(std::max<std::int64_t>(config.registrations_per_address, 0)),
                     3'600'000) {}

std::optional<ConnectionSlot> AddressLimits::TakeConnection(std::string_view address) {
  std::string key = AddressKey(address);
  std::lock_guard lock(mu_);
  auto& n = open_[key];
  // A refusal leaves no empty entry: a count can only reach a limit above zero if its entry
  // existed before.
  if (max_connections_ > 0 && n >= max_connections_) return std::nullopt;
  ++n;
  return ConnectionSlot(this, std::move(key));
}

std::int64_t AddressLimits::OpenConnections(std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = open_.find(AddressKey(address));
  return it == open_.end() ? 0 : it->second;
}

void AddressLimits::GiveBack(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return;
  // Dropping the entry at zero keeps the map to addresses with open connections.
  if (--it->second <= 0) open_.erase(it);
}

bool AddressLimits::AllowRegistration(std::string_view address, std::int64_t now_ms) {
  if (!limit_registrations_) return true;
  std::lock_guard lock(mu_);
  return registrations_.Allow(AddressKey(address), now_ms);
}

}  // namespace vumo::relay
