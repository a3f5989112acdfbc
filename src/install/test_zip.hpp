#pragma once
// Zip archives written by tests, entry by entry, hostile ones included: any
// name, and any Unix file type in an entry's attributes (links, devices).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

namespace vumo::install::testing {

struct ZipEntry {
  std::string name;  // a name ending in "/" is a folder entry
  std::string data;
  unsigned mode = 0;  // Unix st_mode (type and permission bits); 0 leaves libzip's default
};

inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << "zip_open " << err;
  for (const ZipEntry& e : entries) {
    zip_int64_t idx = -1;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      ASSERT_NE(src, nullptr);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    // Stored as they are, so that a test can find an entry's bytes.
    ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0), 0);
    if (e.mode != 0) {
      ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(e.mode) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// The entries of a good update: the bundle's folders and its program.
inline std::vector<ZipEntry> GoodBundle(const std::string& program = "#!/bin/sh\necho new\n") {
  return {
      {"Vumo.app/", "", S_IFDIR | 0755},
      {"Vumo.app/Contents/", "", S_IFDIR | 0755},
      {"Vumo.app/Contents/MacOS/", "", S_IFDIR | 0755},
      {"Vumo.app/Contents/MacOS/vumo", program, S_IFREG | 0755},
      {"Vumo.app/Contents/Resources/readme.txt", "hello", S_IFREG | 0644},
  };
}

}  // namespace vumo::install::testing
