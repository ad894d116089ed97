#include "zelvan-doh-main/app/replace_file.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_tools.hpp"

namespace zelvan::app {
namespace {

namespace fs = std::filesystem;
using zelvan::testing::read_file;
using zelvan::testing::write_file;

// The file holds the old content or the new one, never a part, and no ".tmp" is left behind.
TEST(ReplaceFile, AllOrNothing) {
  zelvan::testing::FakeTools dir;  // a scratch folder
  const fs::path file = dir.dir() / "userid_file";
  const fs::path tmp = dir.dir() / "userid_file.tmp";

  EXPECT_TRUE(replace_file(file, "abcd1234"));
  EXPECT_EQ(read_file(file), "abcd1234");
  EXPECT_TRUE(replace_file(file, "中文字符\n"));
  EXPECT_EQ(read_file(file), "中文字符\n");
  EXPECT_FALSE(fs::exists(tmp));

  // The temporary file cannot be written: the old content stays.
  fs::create_directories(tmp / "in-the-way");
  EXPECT_FALSE(replace_file(file, "new"));
  EXPECT_EQ(read_file(file), "中文字符\n");
  fs::remove_all(tmp);

  // It cannot be renamed into place: nothing is left behind.
  const fs::path blocked = dir.dir() / "blocked";
  fs::create_directories(blocked / "in-the-way");
  EXPECT_FALSE(replace_file(blocked, "new"));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_FALSE(fs::exists(dir.dir() / "blocked.tmp"));
}

}  // namespace
}  // namespace zelvan::app
