// The name index of a share over a generated tree of 2,000,000 names, in one
// run beside Debian's plocate over the same tree:
// - build time: the index (2 to 8 workers) against plocate's own
//   `updatedb -U <tree> -o <private database>` made afresh;
// - resident memory of the index: this process's growth over the build, and
//   the index's own heap, per name;
// - the median and the slowest (p99 of 20) of 20 queries of 2 or 3 words:
//   the index's search (folding the query, walking the index, checking each
//   hit on disk, at most 500 hits) against whole plocate runs
//   (`plocate -d <database> -i -b -l 500 <words>`: start, search, print);
// - the ratios, with the goals: queries no slower than plocate, at most 100
//   bytes a name, a build within 1.5 times updatedb's time;
// - the limit at this scale: exactly the limit of names builds, one more
//   name fails with index_too_big;
// - through the index registry, as the share server searches: the snapshot
//   written (time, size), then a fresh registry's cold start from it (the
//   time until the index is loaded, the resident memory it adds, the first
//   search, which re-checks every folder since a loaded index was never
//   checked) and the 20 queries warm (median and p99), each the whole
//   indexed search (query rule, wait, re-check when due, walk, hit checks).
// Both run with warm caches (the tree is walked once before anything is
// timed). plocate comes from Debian's package of that name (apt-get install
// plocate); without it the bench prints its own figures only.
// Options: --names N (default 2000000), --dir PATH (default: a folder
// beside this program, in the build tree), --keep (leave the tree and reuse
// it next time; it is removed otherwise).

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/shares/fold.hpp"
#include "app/shares/index_registry.hpp"
#include "app/shares/name_index.hpp"
#include "base/fsutil.hpp"
#include "bench_util.hpp"
#include "runtime/executor.hpp"
#include "runtime/testing.hpp"

extern char** environ;

namespace vumo {
namespace {

using namespace bench;
using app::shares::shareIndex;
namespace fs = std::filesystem;

constexpr const char* kProgram = "bench_name_index";

// Names of a personal disk: photo dumps, documents, music, code, in French
// and English, with accents stored composed or (as macOS does) decomposed.
class treeMaker {
 public:
  explicit treeMaker(std::uint32_t seed) : rng_(seed) {}

  // Makes the tree with exactly names entries (files and folders) below root.
  void Make(const std::string& root, std::size_t names) {
    struct folder {
      std::string path;
      int depth;
      int kind;
    };
    std::vector<folder> folders;
    std::size_t made = 0;
    for (int k = 0; k < static_cast<int>(std::size(kTop)) && made < names; ++k, ++made) {
      folders.push_back({root + "/" + kTop[k], 1, k % 4});
      MkDir(folders.back().path);
    }
    std::size_t current = 0;
    while (made < names) {
      if (Pick(10) < 3) current = Pick(folders.size());
      const folder f = folders[current];
      if (f.depth < 8 && Pick(100) < 7) {
        folders.push_back({f.path + "/" + FolderName(f.kind), f.depth + 1, f.kind});
        if (!MkDir(folders.back().path)) {
          folders.pop_back();
          continue;
        }
        current = folders.size() - 1;
      } else if (!Touch(f.path + "/" + FileName(f.kind))) {
        continue;  // a name drawn twice
      }
      ++made;
    }
  }

 private:
  static constexpr const char* kTop[] = {"Photos",  "Documents", "Music",     "Projects", "Archive", "Videos",
                                         "Famille", "Scans",     "Downloads", "Work",     "Backup",  "Books"};
  static constexpr const char* kWords[] = {
      "vacances", "summer",  "beach",    "rapport",  "annuel", "facture",  "budget", "notes",     "réunion",
      "lettre",   "contrat", "location", "concert",  "paris",  "montréal", "trip",   "wedding",   "anna",
      "paul",     "marie",   "noël",     "école",    "projet", "final",    "draft",  "copy",      "scan",
      "holiday",  "video",   "live",     "remaster", "été",    "café",     "hiver",  "printemps", "garden",
      "birthday", "meeting", "invoice",  "report",   "résumé", "photo",    "family", "voyage",    "bateau"};
  static constexpr const char* kExt[] = {".jpg", ".JPG",  ".png",  ".heic", ".pdf", ".docx", ".txt",
                                         ".mp3", ".flac", ".mp4",  ".mov",  ".cpp", ".hpp",  ".py",
                                         ".js",  ".md",   ".xlsx", ".odt",  ".zip", ".json"};

  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string Word() {
    std::string w = kWords[Pick(std::size(kWords))];
    if (Pick(3) == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    return Pick(4) == 0 ? Decomposed(w) : w;
  }
  // é, è, ë, ç and ô written as a base letter and a combining mark.
  static std::string Decomposed(const std::string& w) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const std::string_view rest(w.data() + i, w.size() - i);
      if (rest.starts_with("\xC3\xA9")) {
        out += "e\xCC\x81", ++i;
      } else if (rest.starts_with("\xC3\xA8")) {
        out += "e\xCC\x80", ++i;
      } else if (rest.starts_with("\xC3\xAB")) {
        out += "e\xCC\x88", ++i;
      } else if (rest.starts_with("\xC3\xA7")) {
        out += "c\xCC\xA7", ++i;
      } else if (rest.starts_with("\xC3\xB4")) {
        out += "o\xCC\x82", ++i;
      } else {
        out += w[i];
      }
    }
    return out;
  }
  std::string Num(int digits) {
    std::string s;
    for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + Pick(10));
    return s;
  }
  std::string Year() { return std::to_string(2008 + Pick(17)); }

  std::string FolderName(int kind) {
    switch (Pick(6)) {
      case 0:
        return Year();
      case 1:
        return Word() + " " + Year();
      case 2:
        return kind == 3 ? std::string(kTop[Pick(4)]) + "_" + Num(2) : Word() + " " + Word();
      case 3:
        return Word() + " - " + Word() + " (" + Year() + ")";
      case 4:
        return Year() + "-" + Num(2) + "-" + Num(2) + " " + Word();
      default:
        return Word() + "_" + Num(3);
    }
  }

  std::string FileName(int kind) {
    const std::string ext = kExt[Pick(std::size(kExt))];
    switch (kind == 0 ? Pick(3) : 3 + Pick(4)) {
      case 0:
        return "IMG_" + Year() + Num(4) + "_" + Num(6) + ext;
      case 1:
        return "DSC" + Num(5) + ext;
      case 2:
        return Word() + " " + Word() + " " + Num(3) + ext;
      case 3:
        return Num(2) + " - " + Word() + " " + Word() + ext;
      case 4:
        return Word() + "_" + Word() + "_v" + Num(1) + ext;
      case 5:
        return Word() + " " + Year() + " - " + Word() + " " + Word() + ext;
      default:
        return Word() + "-" + Num(4) + ext;
    }
  }

  static bool MkDir(const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }
  static bool Touch(const std::string& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  std::mt19937 rng_;
};

// 2 or 3 words each, as a user types them.
const char* const kQueries[20] = {
    "vacances 2019",    "img 0612",      "rapport annuel 2019", "facture pdf",      "cafe ete",
    "trip montreal",    "noel 2018 jpg", "beach summer",        "notes reunion",    "lettre marie",
    "dsc 123 jpg",      "live remaster", "wedding anna",        "scan 2020 pdf",    "projet final v2",
    "budget 2022 xlsx", "concert paris", "holiday video mp4",   "contrat location", "hiver bateau",
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs argv, counting the lines it prints; -1 when it could not run or
// failed.
long Run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  long lines = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    lines += std::count(buf, buf + n, '\n');
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? lines : -1;  // plocate exits 1 on no match
}

struct stats {
  double median = 0;
  double slowest = 0;
};

stats Summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  stats s;
  s.median = (ms[(ms.size() - 1) / 2] + ms[ms.size() / 2]) / 2;
  // p99 by nearest rank: of 20 values, the 20th.
  s.slowest = ms[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(ms.size()))) - 1];
  return s;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

int Main(int argc, char** argv) {
  std::size_t names = 2'000'000;
  std::string dir = fs::canonical("/proc/self/exe").parent_path() / "name-index-tree";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--names") == 0 && i + 1 < argc)
      names = std::strtoul(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
      dir = argv[++i];
    else if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
    else
      Die(kProgram, std::string("unknown option ") + argv[i]);
  }
  const std::string tree = dir + "/tree";
  const std::string db = dir + "/plocate.db";
  const std::string marker = dir + "/made-" + std::to_string(names);

  if (!fs::exists(marker)) {
    fs::remove_all(dir);
    fs::create_directories(tree);
    std::printf("making a tree of %zu names in %s ...\n", names, tree.c_str());
    std::fflush(stdout);
    const auto t0 = Clock::now();
    treeMaker(20'240'601).Make(tree, names);
    std::ofstream(marker) << names;
    std::printf("made in %.1f s\n", Seconds(Clock::now() - t0));
    // Folders changed within 2 s of their read are read again by the next
    // refresh; let the newest settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }

  const app::shares::NanoClock clock = app::shares::SystemNanos;
  // The first build walks the tree into the caches; it is not timed.
  {
    shareIndex warm(tree, names);
    if (Status st = warm.build(clock, app::shares::kIndexBuildBudgetNs); !st.ok())
      Die(kProgram, "build: " + st.error().text());
  }
  ::malloc_trim(0);
  const long rss_before = RssKiB(0);

  shareIndex index(tree, names);
  auto t0 = Clock::now();
  Status built = index.build(clock, app::shares::kIndexBuildBudgetNs);
  const double build_s = Seconds(Clock::now() - t0);
  if (!built.ok()) Die(kProgram, "build: " + built.error().text());
  const long rss_built = RssKiB(0);
  ::malloc_trim(0);
  const long rss_trimmed = RssKiB(0);
  const double per_name =
      static_cast<double>(rss_built - rss_before) * 1024.0 / static_cast<double>(index.count);
  const double heap_per_name = static_cast<double>(index.heapBytes()) / static_cast<double>(index.count);

  app::shares::ConfinedRoot root;
  if (app::shares::ConfinedRoot::Open(tree, root, app::shares::ConfinedRoot::Links::kNone) != 0)
    Die(kProgram, "cannot open the tree");
  t0 = Clock::now();
  Status refreshed;
  {
    std::lock_guard lock(index.mu);
    refreshed = index.refresh(root, clock);
  }
  const double refresh_ms = Millis(Clock::now() - t0);
  if (!refreshed.ok()) Die(kProgram, "refresh: " + refreshed.error().text());

  std::vector<double> ours_ms;
  std::vector<std::size_t> ours_hits;
  for (int round = 0; round < 2; ++round) {  // the first round is a warm-up
    ours_ms.clear();
    ours_hits.clear();
    for (const char* q : kQueries) {
      const auto q0 = Clock::now();
      auto words = app::shares::queryWords(q);
      if (!words) Die(kProgram, std::string("query ") + q + ": " + words.error().text());
      std::lock_guard lock(index.mu);
      auto hits = index.search(root, ".", *words, clock);
      ours_ms.push_back(Millis(Clock::now() - q0));
      ours_hits.push_back(hits ? hits->entries.size() : 0);
    }
  }
  const stats ours = Summary(ours_ms);

  // plocate's own database of the same tree, made afresh (an old one would
  // let updatedb skip the folders it already knows).
  std::string path_list = std::getenv("PATH") ? std::getenv("PATH") : "";
  path_list += ":/usr/sbin:/sbin";
  std::string updatedb = FindExecutable("updatedb.plocate", path_list);
  if (updatedb.empty()) updatedb = FindExecutable("updatedb", path_list);
  const std::string plocate = FindExecutable("plocate", path_list);
  double updatedb_s = 0;
  std::vector<double> theirs_ms;
  std::vector<long> theirs_hits;
  const bool compare = !updatedb.empty() && !plocate.empty();
  if (compare) {
    fs::remove(db);
    t0 = Clock::now();
    if (Run({updatedb, "-U", tree, "-o", db, "-l", "0", "--prunepaths", "", "--prunenames", ""}) < 0)
      Die(kProgram, "updatedb failed");
    updatedb_s = Seconds(Clock::now() - t0);
    for (int round = 0; round < 2; ++round) {
      theirs_ms.clear();
      theirs_hits.clear();
      for (const char* q : kQueries) {
        std::vector<std::string> args = {plocate, "-d", db, "-i", "-b", "-l", "500"};
        auto words = app::shares::queryWords(q);
        args.insert(args.end(), words->begin(), words->end());
        const auto q0 = Clock::now();
        const long hits = Run(args);
        theirs_ms.push_back(Millis(Clock::now() - q0));
        theirs_hits.push_back(hits);
      }
    }
  }

  // At this scale too: exactly the limit builds (above), one more fails.
  const std::string extra = tree + "/one more name.txt";
  std::ofstream(extra).put('x');
  shareIndex over(tree, names);
  Status too_big = over.build(clock, app::shares::kIndexBuildBudgetNs);
  fs::remove(extra);

  // Through the registry: the snapshot of the index built above, then a
  // registry that starts from it, as after a restart.
  app::Share share;
  share.id = "0123456789abcdef0123456789abcdef";
  share.name = "bench";
  share.path = tree;
  const std::string snapshots = dir + "/search-index";
  double save_s = 0, load_s = 0, first_ms = 0;
  long rss_loaded = 0, rss_cold = 0;
  std::int64_t snapshot_bytes = 0;
  std::vector<double> registry_ms;
  std::vector<double> direct_ms;
  {
    runtime::IoPool io(1);
    runtime::WorkerPool workers(2);
    {
      auto writer = app::shares::shareIndexes::New(snapshots, runtime::Clock::System());
      t0 = Clock::now();
      writer->save(index, nullptr, share, clock);
      save_s = Seconds(Clock::now() - t0);
      if (index.savedAt.load() == 0) Die(kProgram, "the snapshot was not saved");
      snapshot_bytes = static_cast<std::int64_t>(fs::file_size(*writer->file(share.id)));
    }
    ::malloc_trim(0);
    rss_cold = RssKiB(0);
    auto registry = app::shares::shareIndexes::New(snapshots, runtime::Clock::System());
    t0 = Clock::now();
    std::shared_ptr<shareIndex> loaded = registry->fetch(clock, true, share);
    if (!loaded) Die(kProgram, "the registry refused the share");
    while (!loaded->ready.IsSet()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    load_s = Seconds(Clock::now() - t0);
    {
      std::lock_guard lock(loaded->mu);
      if (loaded->err || loaded->checkedAt != 0) Die(kProgram, "the index was not loaded from its snapshot");
    }
    ::malloc_trim(0);
    rss_loaded = RssKiB(0);
    auto search = [&](const char* q) {
      const auto q0 = Clock::now();
      Result<protocol::SearchResult> r = runtime::testing::BlockOn(
          io.executor(), app::shares::searchShareIndexed(registry, &workers, "", q, clock, share));
      if (!r) Die(kProgram, std::string("search ") + q + ": " + r.error().text());
      return Millis(Clock::now() - q0);
    };
    first_ms = search(kQueries[0]);
    // Each beside the same query on the index built above, at the same
    // moment: the machine's load weighs on both alike.
    for (int round = 0; round < 2; ++round) {  // the first round is a warm-up
      registry_ms.clear();
      direct_ms.clear();
      for (const char* q : kQueries) {
        registry_ms.push_back(search(q));
        const auto q0 = Clock::now();
        auto words = app::shares::queryWords(q);
        std::lock_guard lock(index.mu);
        (void)index.search(root, ".", *words, clock);
        direct_ms.push_back(Millis(Clock::now() - q0));
      }
    }
  }
  const stats warm = Summary(registry_ms);
  const stats direct = Summary(direct_ms);

  std::printf("tree                        %zu names in %zu folders, %s\n", index.count, index.dirs.size(),
              tree.c_str());
  std::printf("index build                 %.2f s (%zu workers)\n", build_s, app::shares::indexWorkers());
  std::printf(
      "index memory                %.1f MiB resident growth = %.1f bytes/name (%.1f MiB after the build's\n"
      "                            scratch is trimmed; the index's own heap %.1f MiB = %.1f bytes/name)\n",
      (rss_built - rss_before) / 1024.0, per_name, (rss_trimmed - rss_before) / 1024.0,
      index.heapBytes() / 1048576.0, heap_per_name);
  std::printf("index refresh, no change    %.1f ms (a status query per folder)\n", refresh_ms);
  std::printf("index queries               median %.2f ms, p99 %.2f ms\n", ours.median, ours.slowest);
  stats theirs;
  if (compare) {
    theirs = Summary(theirs_ms);
    std::printf("updatedb -U                 %.2f s\n", updatedb_s);
    std::printf("plocate queries             median %.2f ms, p99 %.2f ms (whole runs)\n", theirs.median,
                theirs.slowest);
  } else {
    std::printf("plocate                     not found (apt-get install plocate): no comparison\n");
  }
  std::printf("snapshot save               %.2f s, %.1f MiB (%.1f bytes/name)\n", save_s,
              static_cast<double>(snapshot_bytes) / 1048576.0,
              static_cast<double>(snapshot_bytes) / static_cast<double>(index.count));
  std::printf("registry cold load          %.2f s from the snapshot, %.1f MiB resident growth\n", load_s,
              (rss_loaded - rss_cold) / 1024.0);
  std::printf("registry first search       %.1f ms (every folder re-checked after the load)\n", first_ms);
  std::printf(
      "registry queries, warm      median %.2f ms, p99 %.2f ms (whole indexed searches; beside\n"
      "                            them the built index alone: median %.2f ms, p99 %.2f ms)\n",
      warm.median, warm.slowest, direct.median, direct.slowest);
  std::printf("\n%-22s %9s %9s\n", "query", "index", "plocate");
  for (std::size_t i = 0; i < std::size(kQueries); ++i) {
    std::printf("%-22s %5zu %5.2fms", kQueries[i], ours_hits[i], ours_ms[i]);
    if (compare) std::printf(" %5ld %5.2fms", theirs_hits[i], theirs_ms[i]);
    std::printf("\n");
  }
  std::printf("\n");
  if (compare) {
    const double q_median = ours.median / theirs.median;
    const double q_slowest = ours.slowest / theirs.slowest;
    const double b_ratio = build_s / updatedb_s;
    std::printf("query median index/plocate  %.2f (goal: at most 1) %s\n", q_median, Verdict(q_median <= 1));
    std::printf("query p99 index/plocate     %.2f (goal: at most 1) %s\n", q_slowest,
                Verdict(q_slowest <= 1));
    std::printf("build index/updatedb        %.2f (goal: at most 1.5) %s\n", b_ratio,
                Verdict(b_ratio <= 1.5));
  }
  std::printf("memory per name             %.1f bytes (goal: at most 100) %s\n", per_name,
              Verdict(per_name <= 100));
  std::printf("%zu names + 1               %s\n", names,
              too_big.ok() ? "built (WRONG)" : too_big.error().code().c_str());

  if (!keep) fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vumo

int main(int argc, char** argv) { return vumo::Main(argc, argv); }
