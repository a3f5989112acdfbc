// Fuzzes the staging of an update archive beside an installed bundle. An
// input that starts with "PK" is the archive itself; any other is a list of
// entries, one a line, "MODE NAME" or "MODE NAME<TAB>CONTENT" (MODE the
// octal Unix st_mode, 0 for libzip's default, with a leading "+" for a
// compressed entry), which libzip writes into an archive, so that names
// with "..", absolute names, links, devices and folders in odd places reach
// the unpacker. Whatever the archive holds, staging either fails and leaves
// no staging folder, or leaves only folders and regular files, all inside
// the staged bundle, with its program; nothing beside it changes.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/bundle.hpp"

namespace {

using namespace vumo;

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "%s: %s\n", what, path.c_str());
  std::abort();
}

const std::string kProgram = "#!/bin/sh\necho installed\n";

// A folder of the fuzzer's own, with an installed bundle in it.
struct Place {
  Place() {
    const char* shm = "/dev/shm";
    struct stat st {};
    std::string tmpl =
        std::string(::stat(shm, &st) == 0 && S_ISDIR(st.st_mode) ? shm : "/tmp") + "/vumo-bundle-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    bundle = root + "/Vumo.app";
    if (::mkdir(bundle.c_str(), 0755) != 0 || ::mkdir((bundle + "/Contents").c_str(), 0755) != 0 ||
        ::mkdir((bundle + "/Contents/MacOS").c_str(), 0755) != 0)
      std::abort();
    std::ofstream(install::BundleExecutable(bundle)) << kProgram;
    archive = root + "/update.zip";
  }
  ~Place() { std::filesystem::remove_all(root); }
  std::string root, bundle, archive;
};

const Place& ThePlace() {
  static const Place p;
  return p;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Every path under the folder is a folder or a regular file; returns the
// bytes of the files.
std::uint64_t CheckTree(const std::string& folder) {
  std::uint64_t bytes = 0;
  for (const std::string& n : Names(folder)) {
    const std::string p = folder + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) Fail("a staged path cannot be examined", p);
    if (S_ISDIR(st.st_mode)) {
      bytes += CheckTree(p);
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) Fail("a staged file has special mode bits", p);
      bytes += static_cast<std::uint64_t>(st.st_size);
    } else {
      Fail("a staged path is neither a folder nor a regular file", p);
    }
  }
  return bytes;
}

bool WriteRaw(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// The entry lines as an archive; false when libzip takes none of it.
bool WriteEntries(const std::string& path, std::string_view text) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  std::vector<std::string> contents;  // alive until zip_close
  contents.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const bool compress = !line.empty() && line.front() == '+';
    if (compress) line.remove_prefix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const unsigned long mode = std::strtoul(std::string(line.substr(0, space)).c_str(), nullptr, 8);
    std::string_view rest = line.substr(space + 1);
    const std::size_t tab = rest.find('\t');
    const std::string name(rest.substr(0, tab));
    contents.emplace_back(tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1));
    zip_int64_t idx = -1;
    if (!name.empty() && name.back() == '/' && tab == std::string_view::npos) {
      idx = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, contents.back().data(), contents.back().size(), 0);
      if (!src) continue;
      idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) continue;
    (void)zip_set_file_compression(z, static_cast<zip_uint64_t>(idx),
                                   compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (mode != 0) {
      (void)zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(mode) << 16);
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Place& place = ThePlace();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ::unlink(place.archive.c_str());
  const bool raw = input.substr(0, 2) == "PK";
  if (raw ? !WriteRaw(place.archive, input) : !WriteEntries(place.archive, input)) return 0;

  install::BundleSystem fs;
  const std::string staging = place.root + "/" + install::kStagingPrefix + "1.2.3";
  auto staged = install::StageBundle(place.archive, place.bundle, "1.2.3", fs);
  struct stat st {};
  if (!staged.ok()) {
    if (::lstat(staging.c_str(), &st) == 0) Fail("a failed staging left its folder", staging);
  } else {
    if (*staged != staging + "/" + install::kStagedBundle) Fail("staged somewhere else", *staged);
    const std::vector<std::string> top = Names(staging);
    if (top.size() != 1 || top[0] != install::kStagedBundle)
      Fail("the staging folder holds more than the bundle", staging);
    if (CheckTree(staging) > install::kMaxUnpackedBytes) Fail("staged content past the bound", staging);
    if (::lstat(install::BundleExecutable(*staged).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      Fail("staged without its program", *staged);
  }

  // Beside the bundle: only the bundle, the archive and the staging folder.
  const std::set<std::string> allowed = {"Vumo.app", "update.zip",
                                         std::string(install::kStagingPrefix) + "1.2.3"};
  for (const std::string& n : Names(place.root)) {
    if (!allowed.count(n)) Fail("staging made a path beside the bundle", n);
  }
  const std::vector<std::string> installed = Names(place.bundle + "/Contents");
  if (installed.size() != 1 || installed[0] != "MacOS" || Names(place.bundle + "/Contents/MacOS").size() != 1)
    Fail("staging changed the installed bundle", place.bundle);
  if (!fs.RemoveAll(staging).ok()) Fail("the staging folder cannot be removed", staging);
  return 0;
}
