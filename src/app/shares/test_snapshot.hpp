#pragma once
// Snapshot records made byte by byte, for the tests that feed the snapshot
// reader what it must refuse: each piece in the file's own encoding
// (index_snapshot.hpp), then the whole wrapped in gzip.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::app::shares::testing {

class snapshotBytes {
 public:
  void u(std::uint64_t v) {
    while (v >= 0x80) {
      bytes_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    bytes_.push_back(static_cast<char>(v));
  }
  void s(std::int64_t v) {
    const auto w = static_cast<std::uint64_t>(v);
    u((w << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
  }
  void str(std::string_view v) {
    u(v.size());
    raw(v);
  }
  void raw(std::string_view v) { bytes_.append(v); }
  // Magic, version 1, the share's folder and a build time.
  void header(std::string_view share_path, std::int64_t built = 1'600'000'000'000'000'000) {
    str("vumo-search-index");
    u(1);
    str(share_path);
    s(built);
  }
  void folder(std::string_view path, const std::vector<std::string>& names,
              const std::vector<std::uint64_t>& subdirs, std::int64_t mod = 1'600'000'000'000'000'000,
              std::int64_t scanned = 1'600'000'010'000'000'000) {
    str(path);
    s(mod);
    s(scanned);
    u(names.size());
    for (const std::string& n : names) str(n);
    u(subdirs.size());
    for (std::uint64_t p : subdirs) u(p);
  }

  const std::string& record() const { return bytes_; }
  std::string gzip() const { return Gzip(bytes_); }

  // data in one gzip stream, default level.
  static std::string Gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    unsigned char buf[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = deflate(&z, Z_FINISH);
      out.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
    }
    deflateEnd(&z);
    return out;
  }

 private:
  std::string bytes_;
};

}  // namespace vumo::app::shares::testing
