// Where the source and build trees are, for unit tests that read checked-in
// data. Defined in one object the build generates for the test programs (see
// cmake/vumo.cmake), so a test's own object does not depend on where the tree
// is checked out.
#pragma once

namespace vumo_tree {
const char* SourceDir();
const char* BinaryDir();
}  // namespace vumo_tree

#define VUMO_SOURCE_DIR (::vumo_tree::SourceDir())
#define VUMO_BINARY_DIR (::vumo_tree::BinaryDir())
