// Facilities that behave alike on every system: process locks and flushing a file to disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace zelvan::platform {
namespace {

// A name no other run of the tests takes at the same moment.
std::string unique_name(const char* what) {
  return std::string("zelvan-test-") + what + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(ProcessLock, FreeOnceThenHeldForTheRestOfTheProcess) {
  const std::string name = unique_name("lock");
  auto first = hold_process_lock(name);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  for (int i = 0; i < 2; ++i) {
    auto again = hold_process_lock(name);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again);
  }
  auto other = hold_process_lock(unique_name("other"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
}

TEST(FlushToDisk, AFileThatIsThereAndOneThatIsNot) {
  const auto dir = std::filesystem::temp_directory_path() / unique_name("flush");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "written") << "content";
  auto there = flush_to_disk(dir / "written");
  EXPECT_TRUE(there) << there.error().message();
  EXPECT_FALSE(flush_to_disk(dir / "missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelvan::platform
