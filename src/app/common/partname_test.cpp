/*
 * Checks part names in both directions: fixed examples for building and parsing, then a round trip
 * that feeds built names back into FinalNameOfPart. No file is touched, since these functions work
 * on strings alone.
 */
#include "app/common/partname.hpp"

#include <gtest/gtest.h>

namespace vumo::app {
namespace {

constexpr const char* kId = "3f9a0c12deadbeefdeadbeefdeadbeef";

TEST(PartNameTest, NamesAndTheirFinalNames) {
  EXPECT_EQ(PartPath("/dl/photo.jpg", kId), "/dl/photo.jpg.3f9a0c12.vumopart");
  EXPECT_EQ(PartPath("/dl/group/a b.txt", "ABCDEFGH"), "/dl/group/a b.txt.ABCDEFGH.vumopart");
  EXPECT_EQ(SharePartName("photo.jpg", kId), ".photo.jpg.3f9a0c12.vumopart");

  struct Case {
    std::string_view part;
    bool in_share;
    std::optional<std::string> final_name;
  } cases[] = {
      {"photo.jpg.3f9a0c12.vumopart", false, "photo.jpg"},
      {".photo.jpg.3f9a0c12.vumopart", true, "photo.jpg"},
      {".profile.3f9a0c12.vumopart", false, ".profile"},
      {"photo.jpg.3f9a0c12.vumopart", true, std::nullopt},  // not hidden
      {"photo.jpg.vumopart", false, std::nullopt},
      {".3f9a0c12.vumopart", false, std::nullopt},  // nothing before
      {"..3f9a0c12.vumopart", true, std::nullopt},
      {"photo.jpg.3f9a0c12.vumopart.txt", false, std::nullopt},
      {"photo.jpg_3f9a0c12.vumopart", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FinalNameOfPart(c.part, c.in_share), c.final_name) << c.part;

  // The last name already looks like a part name: only the outermost tail may be cut, so
  // "x.3f9a0c12.vumopart" must come back whole. ".hidden" gains a second dot in a share and must
  // lose just one.
  for (std::string name : {"a", "photo.jpg", ".hidden", "x.3f9a0c12.vumopart"}) {
    EXPECT_EQ(FinalNameOfPart(SharePartName(name, kId), true), name);
    EXPECT_EQ(FinalNameOfPart(PartPath(name, kId), false), name);
  }
}

}  // namespace
}  // namespace vumo::app
