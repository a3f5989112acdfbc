/*
 * Holds what this device announces for direct connections and turns the other device's
 * announcement into addresses to dial, each tagged with its path. One mutex guards the ports, the
 * public addresses and the last announcement. normalizePublic prepares a list of public addresses,
 * setPublic stores it, and info puts it into the next announcement.
 */
#include "app/direct/link.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace vumo::app::direct {

namespace asio = boost::asio;

// An option left empty gets its default function here, so later calls need no check for an empty
// one.
DirectLinkState::DirectLinkState(DirectLinkOptions options)
    : addrs_(options.addrs ? std::move(options.addrs) : [] { return privateAddrs(); }),
      globals_(options.globals ? std::move(options.globals) : [] { return globalAddrs(); }),
      public_ok_(options.publicOK ? std::move(options.publicOK) : AddrTest(publicAddr)) {}

int DirectLinkState::listenPort() const {
  std::lock_guard lk(mu_);
  return port_;
}

int DirectLinkState::secondPort() const {
  std::lock_guard lk(mu_);
  return port2_;
}

std::optional<protocol::DirectInfo> DirectLinkState::info() {
  {
    std::lock_guard lk(mu_);
    if (port_ == 0) return std::nullopt;
  }
  // The interface listing runs without the lock.
  std::vector<std::string> lan = addrs_();
  std::lock_guard lk(mu_);
  // Stopped meanwhile: nothing to announce.
  if (port_ == 0) return std::nullopt;
  protocol::DirectInfo d;
  d.addrs = std::move(lan);
  d.port = port_;
  d.port2 = port2_;
  d.public_addrs = public_;
  last_ = d;
  return d;
}

// Reuses the last announcement while the ports and public addresses match; private addresses are
// not compared, so a change in them shows only after the next info. The lock ends before info,
// which takes the same non-recursive mutex.
std::optional<protocol::DirectInfo> DirectLinkState::announced() {
  {
    std::lock_guard lk(mu_);
    if (port_ != 0 && last_ && last_->port == port_ && last_->port2 == port2_ &&
        last_->public_addrs == public_) {
      return last_;
    }
  }
  return info();
}

std::vector<std::string> DirectLinkState::globals() { return globals_(); }

std::optional<IpAddr> DirectLinkState::publicCandidate(std::string_view text) const {
  auto parsed = ParseAddr(text);
  if (!parsed || !parsed->zone.empty() || !public_ok_(parsed->ip)) return std::nullopt;
  return parsed->ip;
}

std::vector<std::string> DirectLinkState::normalizePublic(std::vector<std::string> addrs) const {
  std::vector<std::string> out;
  for (const std::string& text : addrs) {
    auto ip = publicCandidate(text);
    if (!ip) continue;
    // Compared in canonical text, so two spellings of one IPv6 address give one entry.
    std::string canonical = ip->Text();
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  // Ordered before the cut, since resize drops the entries at the end.
  ipv4First(out);
  if (out.size() > kMaxAnnounced) out.resize(kMaxAnnounced);
  return out;
}

bool DirectLinkState::setPublic(std::vector<std::string> addrs) {
  std::lock_guard lk(mu_);
  // Compared before the move empties addrs. The same addresses in another order count as a change.
  const bool changed = addrs != public_;
  public_ = std::move(addrs);
  return changed;
}

std::vector<std::string> DirectLinkState::publicAddrs() const {
  std::lock_guard lk(mu_);
  return public_;
}

std::vector<DirectCandidate> DirectLinkState::candidates(const protocol::DirectInfo& remote,
                                                         const protocol::DirectInfo& own, bool p2p) const {
  std::vector<DirectCandidate> out;
  for (const std::string& text : remote.addrs) {
    if (auto ip = dialableAddr(text)) out.push_back({*ip, std::string(kPathLan)});
  }
  if (!p2p) return out;
  // A public address becomes a candidate only when this device has one of the same family: with
  // only IPv4 in own, the other's IPv6 addresses are left out.
  bool own4 = false, own6 = false;
  for (const std::string& text : own.public_addrs) {
    if (auto ip = publicCandidate(text)) (ip->v6 ? own6 : own4) = true;
  }
  for (const std::string& text : remote.public_addrs) {
    auto ip = publicCandidate(text);
    if (!ip || !(ip->v6 ? own6 : own4)) continue;
    out.push_back({*ip, std::string(ip->v6 ? kPathDirect6 : kPathNat)});
  }
  return out;
}

std::string classifyRemote(std::string_view remote, const protocol::DirectInfo& info) {
  auto parsed = ParseAddrPort(remote);
  if (!parsed) return std::string(kPathLan);
  const IpAddr& ip = parsed->addr.ip;  // unmapped, zone dropped
  const std::string text = ip.Text();
  const std::string punched(ip.v6 ? kPathDirect6 : kPathNat);
  // The announced lists come before the address ranges, and an address in both lists counts as
  // LAN. The match is on text, so an entry spelled differently falls through to the ranges.
  if (std::find(info.addrs.begin(), info.addrs.end(), text) != info.addrs.end()) return std::string(kPathLan);
  if (std::find(info.public_addrs.begin(), info.public_addrs.end(), text) != info.public_addrs.end()) {
    return punched;
  }
  if (lanAddr(ip) || ip.IsLoopback() || ip.IsLinkLocal()) return std::string(kPathLan);
  return punched;
}

}  // namespace vumo::app::direct
