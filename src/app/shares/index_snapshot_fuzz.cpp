// The snapshot reader. Whatever a snapshot file holds, the reader refuses it
// with "index_snapshot_bad" or "index_too_big", or takes it; what it takes
// has "." first, folders in index order, names and sub-folder positions in
// their bounds, and written back and read again it is the same index.
//
// The first byte picks how the rest becomes the file: even, it is the
// record inside, wrapped in one gzip stream here (so that the fuzzer works
// on the record's own bytes); odd, it is the file's bytes as they are.

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/shares/index_snapshot.hpp"

namespace {

using namespace vumo;
using namespace vumo::app::shares;

constexpr std::string_view kSharePath = "/srv/share";
// Small enough that the fuzzer reaches the name limit.
constexpr std::size_t kLimit = 4096;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const std::string& Folder() {
  static const std::string* const dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vumo-snapshot-fuzz-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "cannot make a temporary folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  Check(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "deflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  unsigned char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    Check(rc == Z_OK || rc == Z_STREAM_END, "deflate");
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

void Same(const loadedSnapshot& a, const loadedSnapshot& b) {
  Check(a.builtAt == b.builtAt, "built time changed");
  Check(a.dirs.size() == b.dirs.size(), "folder count changed");
  for (std::size_t i = 0; i < a.dirs.size(); ++i) {
    const indexedFolder& x = a.dirs[i];
    const indexedFolder& y = b.dirs[i];
    Check(x.path == y.path && x.dir.modTime == y.dir.modTime && x.dir.scannedAt == y.dir.scannedAt,
          "folder changed");
    Check(x.dir.size() == y.dir.size() && x.dir.blob() == y.dir.blob(), "names changed");
    for (std::size_t k = 0; k < x.dir.size(); ++k) Check(x.dir.name(k) == y.dir.name(k), "name changed");
    Check(std::equal(x.dir.subdirs().begin(), x.dir.subdirs().end(), y.dir.subdirs().begin(),
                     y.dir.subdirs().end()),
          "sub-folders changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = Folder() + "/s.idx";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string bytes = data[0] % 2 == 0 ? Gzip(rest) : std::string(rest);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Check(static_cast<bool>(out), "cannot write the file");
  }
  Result<loadedSnapshot> got = readIndexSnapshot(file, kSharePath, kLimit);
  if (!got) {
    Check(got.error().is("index_snapshot_bad") || got.error().is("index_too_big"), "unexpected error code");
    return 0;
  }

  std::size_t names = 0;
  Check(!got->dirs.empty() && got->dirs.front().path == ".", "no top folder first");
  for (std::size_t i = 0; i < got->dirs.size(); ++i) {
    const indexedFolder& f = got->dirs[i];
    if (i > 0) Check(folderBefore(got->dirs[i - 1].path, f.path), "folders out of order");
    names += f.dir.size();
    std::int32_t last = -1;
    for (std::int32_t s : f.dir.subdirs()) {
      Check(s > last && static_cast<std::size_t>(s) < f.dir.size(), "bad sub-folder position");
      last = s;
    }
    for (std::size_t k = 1; k < f.dir.size(); ++k)
      Check(f.dir.name(k - 1) < f.dir.name(k), "names out of order");
  }
  Check(names <= kLimit, "more names than the limit");

  indexSnapshot snap;
  snap.Magic = std::string(kSnapshotMagic);
  snap.Version = kSnapshotVersion;
  snap.Path = std::string(kSharePath);
  snap.BuiltAt = got->builtAt;
  snap.Dirs = got->dirs;
  Check(writeIndexSnapshot(file, snap).ok(), "cannot write it back");
  Result<loadedSnapshot> again = readIndexSnapshot(file, kSharePath, kLimit);
  Check(again.ok(), "what it wrote does not read");
  Same(*got, *again);
  return 0;
}
