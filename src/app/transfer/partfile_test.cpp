/*
 * Checks on a real file system how createPart and removePart treat what is already at a part path.
 * A regular file is kept or emptied according to the flags, while a link, a named pipe or a folder
 * is refused. Removal acts on the path itself and tolerates a missing file.
 */
#include "app/transfer/partfile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/common/test_tempdir.hpp"

namespace vumo::app::transfer {
namespace {

constexpr const char* kId = "3f9a0c12deadbeefdeadbeefdeadbeef";

class CreatePartTest : public testing::TempDirTest {
 protected:
  Job JobAt(const std::string& rel) {
    Job j;
    j.id = kId;
    j.part_path = Path(rel);
    return j;
  }
};

TEST_F(CreatePartTest, CreatesFoldersKeepsOrTruncates) {
  ::umask(022);
  Job j = JobAt("in/deeper/photo.jpg.3f9a0c12.vumopart");
  auto fd = createPart(O_RDWR | O_CREAT, j);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_EQ(Mode(Path("in/deeper")), 0755u);
  EXPECT_EQ(Mode(j.part_path), 0644u);
  ASSERT_EQ(::write(fd->get(), "hello", 5), 5);

  // A single file keeps what is there; a batch item starts empty.
  auto again = createPart(O_RDWR | O_CREAT, j);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ReadAll(j.part_path), "hello");
  // O_TRUNC alone makes the difference: the 5 bytes written above survived the second open and are
  // gone after this one.
  auto batch = createPart(O_RDWR | O_CREAT | O_TRUNC, j);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(ReadAll(j.part_path), "");

  removePart(j);
  EXPECT_FALSE(Exists(j.part_path));
  removePart(j);  // already gone: nothing happens
}

TEST_F(CreatePartTest, NeverWritesThroughALinkOrIntoSomethingElse) {
  WriteAll(Path("user.txt"), "keep me");
  Job linked = JobAt("link.3f9a0c12.vumopart");
  ASSERT_EQ(::symlink(Path("user.txt").c_str(), linked.part_path.c_str()), 0);
  // The link is refused by the open itself, before O_TRUNC could empty the user's file.
  EXPECT_FALSE(createPart(O_RDWR | O_CREAT | O_TRUNC, linked).ok());
  EXPECT_EQ(ReadAll(Path("user.txt")), "keep me");

  Job fifo = JobAt("fifo.3f9a0c12.vumopart");
  ASSERT_EQ(::mkfifo(fifo.part_path.c_str(), 0644), 0);
  // On Linux a named pipe opens with O_RDWR without waiting, so the check for a regular file has
  // to refuse it.
  EXPECT_FALSE(createPart(O_RDWR | O_CREAT, fifo).ok());

  Job dir = JobAt("dir.3f9a0c12.vumopart");
  ASSERT_EQ(::mkdir(dir.part_path.c_str(), 0755), 0);
  EXPECT_FALSE(createPart(O_RDWR | O_CREAT, dir).ok());

  // Removing the job's part removes the link, never what it points to.
  removePart(linked);
  EXPECT_FALSE(Exists(linked.part_path));
  EXPECT_EQ(ReadAll(Path("user.txt")), "keep me");

  Job none;
  // A job without a part path is refused before the disk is touched.
  EXPECT_FALSE(createPart(O_RDWR | O_CREAT, none).ok());
}

}  // namespace
}  // namespace vumo::app::transfer
