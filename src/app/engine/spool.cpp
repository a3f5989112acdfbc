// The spool folder: copies of uploaded files, kept until their jobs end.

#include <dirent.h>
#include <stdio.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/engine/engine.hpp"
#include "base/fsutil.hpp"

namespace vumo::app {

void Engine::CleanSpool() {
  std::set<std::string> needed;
  host_.jobs().ReadEach([&](const Job& j) {
    if (j.spooled && (!j.Finished() || j.state == kJobFailed)) needed.insert(CleanPath(j.source_path));
  });
  const std::string spool = host_.spool();
  std::vector<std::string> entries;
  if (std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(spool.c_str()), ::closedir); d) {
    while (struct dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries.push_back(spool + "/" + name);
    }
  }
  for (const std::string& path : entries) {
    // A folder that still holds files stays (remove only takes empty ones).
    if (!needed.count(CleanPath(path))) (void)::remove(path.c_str());
  }
  spool_ready_.Set();
}

}  // namespace vumo::app
