/*
 * Tests machine::platformUuidFromMachineIdFile, which turns a machine-id file into a stable
 * upper-case version-8 UUID without exposing the raw id, along with the settable path that
 * platformUuid reads and the reported host name.
 */
#include "platform/machine_id.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/test_support.h"

namespace machine_id_test {

namespace machine = platform::machine;

TEST(MachineId, DerivedFromMachineIdWithoutRevealingIt) {
  testsupport::TempDir dir;
  const std::string raw = "5f3a0c2e9b7d4e1f8a6b2c4d0e8f1a3b";
  auto a = machine::platformUuidFromMachineIdFile(dir.write("a", raw + "\n"));
  auto b = machine::platformUuidFromMachineIdFile(dir.write("b", "  " + raw));
  auto other = machine::platformUuidFromMachineIdFile(dir.write("c", "0000000000000000000000000000000a"));
  ASSERT_TRUE(a && b && other);
  // Surrounding blanks and line feeds do not change the result.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  // Upper-case 8-4-4-4-12 with version 8 and the RFC variant.
  auto re = platform::text::Regex::fixed("^[0-9A-F]{8}-[0-9A-F]{4}-8[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  EXPECT_TRUE(re.fullMatch(*a)) << *a;
  std::string hexOnly = platform::text::lower(platform::text::replaceAll(*a, "-", ""));
  // The first eight raw hex digits do not appear in the UUID, so the id was transformed rather
  // than reformatted.
  EXPECT_EQ(hexOnly.find(raw.substr(0, 8)), std::string::npos);
  EXPECT_NE(hexOnly, raw);
}

TEST(MachineId, BlankOrMissingGivesNone) {
  testsupport::TempDir dir;
  EXPECT_FALSE(machine::platformUuidFromMachineIdFile(dir / "absent"));
  EXPECT_FALSE(machine::platformUuidFromMachineIdFile(dir.write("blank", " \n\t")));
  // A directory given as the path also yields no UUID.
  EXPECT_FALSE(machine::platformUuidFromMachineIdFile(dir.path()));
}

TEST(MachineId, InjectedPathIsUsed) {
  testsupport::TempDir dir;
  auto file = dir.write("machine-id", "abc\n");
  machine::setMachineIdPath(file);
  EXPECT_EQ(machine::platformUuid(), machine::platformUuidFromMachineIdFile(file));
  machine::setMachineIdPath(dir / "absent");
  EXPECT_FALSE(machine::platformUuid());
  // An empty path restores the default so later tests do not read this folder.
  machine::setMachineIdPath({});
}

TEST(MachineId, HostNameIsWhatTheSystemReports) {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps a terminating zero even if the name is truncated.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(machine::hostName(), buf);
}

}  // namespace machine_id_test
