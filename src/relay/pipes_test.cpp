#include "relay/pipes.hpp"

#include <gtest/gtest.h>

namespace vumo::relay {
namespace {

const std::string kSelf = "aaaaaaaaaaaaaaaa";
const std::string kOther = "bbbbbbbbbbbbbbbb";

TEST(ParsePipePath, NamesTheLegOrNothing) {
  struct Case {
    std::string name, path, query;
    bool ok;
    std::string pipe, role;
    bool stream;
  };
  std::vector<Case> cases = {
      {"send leg", "/v1/pipe/pipe-0001/" + kOther + "/send", "", true, "pipe-0001", "send", false},
      {"recv leg of a stream", "/v1/pipe/Ab_9-xyz/" + kOther + "/recv", "x=1&kind=stream", true, "Ab_9-xyz",
       "recv", true},
      {"other query", "/v1/pipe/pipe-0001/" + kOther + "/send", "kind=streams", true, "pipe-0001", "send",
       false},
      {"pipe id too short", "/v1/pipe/short/" + kOther + "/send", "", false, "", "", false},
      {"pipe id too long", "/v1/pipe/" + std::string(65, 'p') + "/" + kOther + "/send", "", false, "", "",
       false},
      {"pipe id with a dot", "/v1/pipe/pipe.0001/" + kOther + "/send", "", false, "", "", false},
      {"unknown role", "/v1/pipe/pipe-0001/" + kOther + "/both", "", false, "", "", false},
      {"extra segment", "/v1/pipe/pipe-0001/" + kOther + "/send/x", "", false, "", "", false},
      {"missing role", "/v1/pipe/pipe-0001/" + kOther, "", false, "", "", false},
      {"bad device id", "/v1/pipe/pipe-0001/BBBBBBBBBBBBBBBB/send", "", false, "", "", false},
      {"itself as the other", "/v1/pipe/pipe-0001/" + kSelf + "/send", "", false, "", "", false},
      {"not a pipe path", "/v1/pipes/pipe-0001/" + kOther + "/send", "", false, "", "", false},
      {"empty", "", "", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto leg = ParsePipePath(c.path, c.query, kSelf);
    ASSERT_EQ(leg.has_value(), c.ok) << c.name;
    if (!leg) continue;
    EXPECT_EQ(leg->pipe, c.pipe) << c.name;
    EXPECT_EQ(leg->self, kSelf) << c.name;
    EXPECT_EQ(leg->other, kOther) << c.name;
    EXPECT_EQ(leg->role, c.role) << c.name;
    EXPECT_EQ(leg->stream, c.stream) << c.name;
  }
}

TEST(PipeHomeKey, SameForBothLegsOfAPipeOnly) {
  LegId a{"pipe-0001", kSelf, kOther, "send", false};
  LegId b{"pipe-0001", kOther, kSelf, "recv", true};
  LegId other_pipe{"pipe-0002", kSelf, kOther, "send", false};
  LegId other_device{"pipe-0001", kSelf, "cccccccccccccccc", "send", false};
  EXPECT_EQ(PipeHomeKey(a), PipeHomeKey(b));
  EXPECT_NE(PipeHomeKey(a), PipeHomeKey(other_pipe));
  EXPECT_NE(PipeHomeKey(a), PipeHomeKey(other_device));
}

}  // namespace
}  // namespace vumo::relay
