#include "zelvan-doh-server/guard/process_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "fixtures/fake_tools.hpp"

namespace zelvan::guard {
namespace {

using zelvan::testing::FakeTools;
using zelvan::testing::fixtures_dir;
using zelvan::testing::read_file;

std::string crlf(std::string_view lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(FindInTasklist, ReadsTheRealListingLayout) {
  struct Case {
    const char* fixture;
    bool found;
    std::int64_t pid;
  };
  const Case cases[] = {
      {"present.txt", true, 10432},
      {"absent.txt", false, -1},
      {"other_case.txt", false, -1},  // zelvan_doh.exe is another name
      {"renamed.txt", false, -1},     // Zelvan_DoH_v2.exe is another name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto info = find_in_tasklist(crlf(read_file(fixtures_dir() / "tasklist" / c.fixture)),
                                 "Zelvan_DoH.exe");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->found, c.found);
    EXPECT_EQ(info->name, "Zelvan_DoH.exe");
    EXPECT_EQ(info->pid, c.pid);
  }
}

TEST(FindInTasklist, EdgesOfTheWordWalk) {
  struct Case {
    std::string_view listing;
    std::optional<std::int64_t> pid;  // nullopt: not found
  };
  const Case cases[] = {
      // Words before the first "System" are header, not processes.
      {"Zelvan_DoH.exe 1\r\nSystem 4\r\n", std::nullopt},
      {"System 4\r\nZelvan_DoH.exe 12 Console\r\nZelvan_DoH.exe 13\r\n", 12},  // first match
      {"System 4\r\nZelvan_DoH.exe\t\t77\r\n", 77},
      {"System 4\r\nZelvan_DoH.exe N/A\r\n", 0},  // an id that is not a number
      {"System 4 Zelvan_DoH.exe", 0},             // last word: found, no id to read
      {"SystemZelvan_DoH.exe 5", std::nullopt},   // words, not substrings
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    auto info = find_in_tasklist(c.listing, "Zelvan_DoH.exe");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->found, c.pid.has_value());
    EXPECT_EQ(info->pid, c.pid.value_or(-1));
  }
  EXPECT_FALSE(find_in_tasklist("", "Zelvan_DoH.exe"));
  EXPECT_FALSE(find_in_tasklist("INFO: No tasks are running.\r\n", "Zelvan_DoH.exe"));
}

TEST(IsProcessExist, AsksTheTaskListThroughTheInterpreter) {
  FakeTools tools;
  tools.tasklist("present.txt");
  auto info = isProcessExist("Zelvan_DoH.exe");
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.pid, 10432);
  EXPECT_EQ(tools.commands(), std::vector<std::string>{"tasklist"});
}

class NoListing : public ::testing::TestWithParam<const char*> {};

TEST_P(NoListing, PrintsNoFindAndEndsTheProcess) {
  FakeTools tools;
  if (*GetParam() != '\0') tools.tasklist(GetParam());  // else the fake lists nothing and fails
  auto out = tools.dir() / "stdout.txt";
  EXPECT_EXIT(
      {
        if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(99);
        isProcessExist("Zelvan_DoH.exe");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(out), "no find\n");
}

INSTANTIATE_TEST_SUITE_P(Listings, NoListing, ::testing::Values("no_system.txt", ""));

}  // namespace
}  // namespace zelvan::guard
