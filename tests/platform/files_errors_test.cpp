#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace files_errors_test {

namespace files = platform::files;

TEST(FilesErrors, ReadOrErrnoTellsMissingFromUnreadable) {
  testsupport::TempDir dir;
  EXPECT_EQ(files::readOrErrno(dir.write("f", std::string("a\0b", 3))).value(), std::string("a\0b", 3));
  EXPECT_EQ(files::readOrErrno(dir / "absent").error(), ENOENT);
  EXPECT_EQ(files::readOrErrno(dir.path()).error(), EISDIR);
  EXPECT_EQ(files::readOrErrno(dir / "f" / "below").error(), ENOTDIR);
}

// Paths named by other programs may be FIFOs or devices: an open would wait for a writer
// for ever, a read never end. Only a regular file is read, a link to one included.
TEST(FilesErrors, OnlyRegularFilesAreRead) {
  testsupport::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto linkToFifo = dir / "to-fifo";
  std::filesystem::create_symlink(fifo, linkToFifo);
  for (const std::filesystem::path& p : {fifo, linkToFifo, std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(files::readOrErrno(p).error(), files::kNotRegularFile);
    EXPECT_EQ(files::read(p), std::nullopt);
    EXPECT_EQ(files::openRegularFile(p), -1);
  }
  EXPECT_EQ(files::readErrorText(files::kNotRegularFile), "not a regular file");
  const auto file = dir.write("f", "text");
  const auto linkToFile = dir / "to-file";
  std::filesystem::create_symlink(file, linkToFile);
  EXPECT_EQ(files::read(linkToFile), "text");
}

// A budgeted read stops one byte past the budget whatever the size says: a /proc file is
// regular, of size 0, and pagemap runs to hundreds of GiB; a sparse file costs no disk.
TEST(FilesErrors, ABudgetedReadNeverGoesPastItsBudget) {
  testsupport::TempDir dir;
  const std::size_t budget = 64 * 1024;
  const auto sparse = dir / "sparse";
  std::ofstream(sparse).close();
  std::filesystem::resize_file(sparse, std::size_t{1} << 34);
  struct Case {
    std::filesystem::path path;
    std::optional<std::size_t> size;  // read whole, or over the budget
  };
  std::vector<Case> cases = {
      {dir.write("at", std::string(budget, 'a')), budget},
      {dir.write("past", std::string(budget + 1, 'a')), std::nullopt},
      {sparse, std::nullopt},
  };
  if (std::filesystem::exists("/proc/self/pagemap")) cases.push_back({"/proc/self/pagemap", std::nullopt});
  auto folder = platform::files::FolderHandle::open(dir.path(), {});
  ASSERT_TRUE(folder.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = files::readOrErrno(c.path, budget);
    if (c.size) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->size(), *c.size);
    } else {
      EXPECT_EQ(read.error(), files::kOverBudget);
    }
    if (c.path.parent_path() == dir.path()) {
      auto inFolder = folder->read(c.path.filename().string(), budget);
      EXPECT_EQ(inFolder.has_value(), c.size.has_value());
      if (!c.size) {
        EXPECT_EQ(inFolder.error(), files::kOverBudget);
      }
    }
  }
  EXPECT_EQ(files::overBudgetText(4 * 1024 * 1024), "larger than 4 MiB, more than such a file holds");
}

TEST(FilesErrors, FailedRenameIsAFailedWriteAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "target" / "inner");
  auto r = files::writeAtomic(dir / "target", "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A failed write names where it failed; a missing folder says why it is missing when
// something stands in its way.
TEST(FilesErrors, AFailedWriteNamesTheFolderAndWhyItIsMissing) {
  testsupport::TempDir dir;
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  const std::string d = dir.path().string();
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir / "missing" / "f", "cannot create a file in " + d + "/missing: No such file or directory"},
      {dir / "dangling" / "sub" / "f", "cannot create a file in " + d + "/dangling/sub: No such file or directory (" + d +
                                           "/dangling/sub cannot be created: " + d + "/dangling is not a folder)"},
  };
  for (const auto& [path, message] : cases) {
    auto r = files::writeAtomic(path, "data", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace files_errors_test
