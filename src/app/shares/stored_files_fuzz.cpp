// The files the application reads when it starts: the settings, the identity,
// the device book, the jobs and the shares. Whatever such a file holds, the
// loader either refuses it with an error or takes it, and what it takes is
// its own normal form: written back (by the store's own writer where it has
// one) and read again, it loads to the same thing. The identity file is never
// rewritten by a load, whether it loads or not.
//
// The first byte picks the file, the rest is its content.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/shares/registry.hpp"
#include "app/store/book.hpp"
#include "app/store/identity_file.hpp"
#include "app/store/jobstore.hpp"
#include "app/store/jsonfile.hpp"
#include "app/store/settings.hpp"

namespace {

using namespace vumo;
using namespace vumo::app;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size() > 300 ? 300 : detail.size()),
               detail.data());
  std::abort();
}
void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// One folder for the whole run, removed at exit (kept alive until then: the
// exit handler runs after static objects are gone).
const std::string& Folder() {
  static const std::string* const dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vumo-stored-fuzz-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "cannot make a temporary folder", tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

std::string Put(const char* name, std::string_view content) {
  const std::string path = Folder() + "/" + name;
  std::filesystem::remove_all(path + ".tmp");
  Check(writeFileAtomic(path, content).ok(), "cannot write the input file", path);
  return path;
}

std::string Content(const std::string& path) {
  auto text = readFile(path);
  Check(text.ok() && text->has_value(), "file gone", path);
  return **text;
}

void SettingsFile(std::string_view content) {
  const std::string path = Put("settings.json", content);
  auto first = NewSettingsStore(path);
  if (!first->Init().ok()) return;
  // The store's only writer without side effects on the disk beyond the file.
  const auto before = first->Get();
  Check(first->SetRegistered(before.registered).ok(), "settings write failed");
  auto second = NewSettingsStore(path);
  Check(second->Init().ok(), "settings written by the store do not load", Content(path));
  Check(second->Get() == first->Get(), "settings changed across a save and a load", Content(path));
}

void IdentityFile(std::string_view content) {
  const std::string path = Put(kIdentityFile, content);
  auto id = loadIdentity(Folder());
  Check(Content(path) == content, "loading rewrote the identity file");
  if (!id.ok()) return;
  auto again = loadIdentity(Folder());
  Check(again.ok() && again->ID() == id->ID(), "identity differs on the second load");
  Put(kIdentityFile, EncodeJsonFile(json::ToJson(id->Seeds())));
  auto third = loadIdentity(Folder());
  Check(third.ok() && third->ID() == id->ID(), "identity's own seeds give another identity");
}

void BookFile(std::string_view content) {
  const std::string path = Put(kBookFile, content);
  auto first = NewVumoBook(path, [] { return std::int64_t{1700000000}; });
  if (!first->Init().ok()) return;
  const std::vector<Vumo> list = first->List();
  Check(list.size() == first->IDs().size(), "list and ids differ in size");
  if (list.empty()) {
    Put(kBookFile, EncodeJsonFile(json::ToJson(list)));
  } else {
    // Two writes that leave the entry as it was: the file is the book's own.
    const Vumo& v = list.front();
    Check(first->SetReceive(v.card.id, v.refused).ok(), "book write failed");
    Check(first->SetReceive(v.card.id, !v.refused).ok(), "book write failed");
  }
  auto second = NewVumoBook(path);
  Check(second->Init().ok(), "book written by the book does not load", Content(path));
  Check(second->List() == list, "book changed across a save and a load", Content(path));
}

void JobsFile(std::string_view content) {
  const std::string path = Put(kJobsFile, content);
  JobStore first(path, nullptr, [] { return std::int64_t{1700000000000}; });
  if (!first.Init().ok()) {
    // A file that did not load is never written over.
    Check(!first.Flush().ok() && Content(path) == content, "jobs file that did not load was replaced");
    return;
  }
  const auto all = [](const Job&) { return true; };
  const std::vector<Job> jobs = first.Select(all);
  Put(kJobsFile, EncodeJobsFile(jobs));
  JobStore second(path, nullptr);
  Check(second.Init().ok(), "jobs file written from the jobs does not load", Content(path));
  Check(second.Select(all) == jobs, "jobs changed across a save and a load", Content(path));
}

void SharesFile(std::string_view content) {
  const std::string path = Put("shares.json", content);
  shares::Registry first(path, [] { return std::int64_t{1700000000}; });
  if (!first.Init().ok()) return;
  const std::vector<Share> list = first.List();
  for (const Share& s : list) {
    Check(!s.id.empty() && !s.path.empty() && s.path.front() == '/', "share without id or absolute path",
          s.id);
    for (const auto& w : s.writers) Check(s.AllowedFor(w), "writer that may not browse", s.id);
  }
  Check(writeJSONFile(path, list).ok(), "shares write failed");
  shares::Registry second(path);
  Check(second.Init().ok(), "shares file written from the shares does not load", Content(path));
  Check(second.List() == list, "shares changed across a save and a load", Content(path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      SettingsFile(content);
      break;
    case 1:
      IdentityFile(content);
      break;
    case 2:
      BookFile(content);
      break;
    case 3:
      JobsFile(content);
      break;
    default:
      SharesFile(content);
      break;
  }
  return 0;
}
