#include "zelvan-doh-main/dispatcher/domainlist/domain_list.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zelvan-doh-main/dispatcher/domainlist/line_scanner.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/load_helper.hpp"

namespace zelvan::dispatcher::domainlist {
namespace {

Result<List> load_text(const std::string& text) {
  std::istringstream in(text);
  return LoadFormReader(in);
}

TEST(DomainList, LoadedFixtureMatchesNamesAndParentsByteForByte) {
  auto list = LoadFormFile("fixtures/lists/domains.txt");
  ASSERT_TRUE(list) << list.error().message();
  // Repeated lines count once; comments, blank lines and the CRLF line end are dropped.
  EXPECT_EQ(list->Len(), 11u);

  struct Case {
    const char* name;
    bool listed;
  };
  const Case cases[] = {
      {"b.c.", true},
      {"x.a.b.c.", true},        // below an entry
      {"ab.c.", false},          // same ending, not a parent
      {"c.", false},             // a parent of an entry is not listed
      {"B.C.", false},           // byte for byte
      {"b.C.", false},
      {"b.c", false},            // no final dot: the file's names always have one
      {"www.example.org.", true},  // white space and CR around the line trimmed
      {"Mixed.Case.", true},
      {"mixed.case.", false},
      {"x\\.y.z.", true},        // stored with its escaped dot
      {"y.z.", false},
      {"a\\.b.c.", false},       // labels a\.b and c: b.c is not a parent
      {"a\\\\.b.c.", true},      // escaped backslash, then a real boundary
      {"dup.test.", true},
      {".", false},              // the root never matches, though "." is stored
      {"lead.example.", false},  // stored as ".lead.example."
      {"x.lead.example.", false},
      {"note.example.", false},  // the text after the name is part of it
      {"ends\\..", true},        // escaped final dot: a dot was appended
      {"ends.", false},
      {"tab.example.", true},    // Unicode spaces trimmed
      {"last.example.", true},   // last line without a line end
  };
  for (const auto& c : cases) EXPECT_EQ(list->Has(c.name), c.listed) << c.name;
}

TEST(DomainList, KeySizesKeepNamesApartAndCutAt256Bytes) {
  List list;
  std::vector<std::string> names;
  for (std::size_t len : {1, 15, 16, 17, 31, 32, 33, 255, 256}) {
    names.push_back(std::string(len - 1, 'a') + ".");
  }
  for (const auto& n : names) list.Add(n);
  list.Add(names[2]);  // again: nothing changes
  EXPECT_EQ(list.Len(), names.size());
  for (const auto& n : names) EXPECT_TRUE(list.has(n)) << n.size();
  EXPECT_FALSE(list.has(std::string(18, 'a')));

  // Beyond 256 bytes only the first 256 tell names apart.
  const std::string long_a = std::string(256, 'x') + "a.";
  const std::string long_b = std::string(256, 'x') + "bb.";
  list.Add(long_a);
  list.Add(long_b);
  EXPECT_EQ(list.Len(), names.size() + 1);
  EXPECT_TRUE(list.has(std::string(256, 'x') + "zzz."));
}

TEST(DomainList, ManyNamesSurviveGrowthShrinkingAndMoves) {
  List list;
  for (int i = 0; i < 5000; ++i) list.Add("n" + std::to_string(i * 7) + (i % 3 ? ".example." : "."));
  list.shrink_to_fit();
  List moved = std::move(list);
  EXPECT_EQ(list.Len(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  EXPECT_FALSE(list.Has("n0."));
  EXPECT_EQ(moved.Len(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const std::string stem = "n" + std::to_string(i * 7);
    ASSERT_TRUE(moved.has(stem + (i % 3 ? ".example." : "."))) << i;
    ASSERT_FALSE(moved.has(stem + (i % 3 ? "." : ".example."))) << i;
    ASSERT_FALSE(moved.has("n" + std::to_string(i * 7 + 1) + ".example.")) << i;
  }
}

TEST(DomainList, HasLooksUpEveryLabelBoundaryOfAManyLabelName) {
  List list;
  list.Add("deep.example.");
  std::string name = "deep.example.";
  for (int i = 0; i < 40; ++i) name = "l" + std::to_string(i) + "." + name;
  EXPECT_TRUE(list.Has(name));
  EXPECT_TRUE(list.Has("x" + name.substr(name.find('.'))));
  EXPECT_FALSE(list.Has("l0.deep.example"));  // without the final dot no suffix is an entry
  EXPECT_FALSE(list.Has("example."));
  EXPECT_FALSE(List().Has("example."));
}

TEST(DomainList, BadLinesStopLoadingWithTheTrimmedLine) {
  auto from_file = LoadFormFile("fixtures/lists/domains_bad.txt");
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().message(), "invaild domain [a..b]");

  const std::string label63(63, 'a');
  const std::string four_labels = label63 + "." + label63 + "." + label63 + "." + label63 + ".";
  std::string escaped63;
  for (int i = 0; i < 63; ++i) escaped63 += "\\065";
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {"  two..dots.example  ", false},
      {label63 + ".example", true},
      {label63 + "a.example", false},  // a 64-octet label
      {four_labels, true},           // 4 x (1 + 63) = 256 octets: the most there is room for
      {"a." + four_labels, false},   // 258
      {escaped63 + ".example", true},  // \DDD is one octet
  };
  for (const auto& c : cases) {
    auto list = load_text("ok.example\n" + c.line + "\n");
    EXPECT_EQ(bool(list), c.ok) << c.line;
    if (!c.ok && !list) {
      const std::string trimmed(trim_space(c.line));
      EXPECT_EQ(list.error().message(), "invaild domain [" + trimmed + "]");
    }
  }
}

TEST(DomainList, EmptyInputsAndMissingFile) {
  for (const char* path : {"fixtures/lists/empty.txt", "fixtures/lists/comments_only.txt"}) {
    auto list = LoadFormFile(path);
    ASSERT_TRUE(list) << path;
    EXPECT_EQ(list->Len(), 0u);
    EXPECT_FALSE(list->Has("another.example."));
  }
  auto missing = LoadFormFile("fixtures/lists/missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open fixtures/lists/missing.txt: "))
      << missing.error().message();
}

TEST(DomainList, LineOverTheLimitEndsTheInputSilently) {
  const std::size_t limit = LineScanner::max_line;
  // A comment line that fills the limit exactly with its "\r\n" still fits.
  auto fits = load_text("one.example\n#" + std::string(limit - 3, 'x') + "\r\ntwo.example\n");
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->Has("two.example."));

  auto cut = load_text("one.example\n#" + std::string(limit - 1, 'x') + "\ntwo.example\n");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->Len(), 1u);
  EXPECT_TRUE(cut->Has("one.example."));
  EXPECT_FALSE(cut->Has("two.example."));

  // The last line needs no line end, but must still fit.
  EXPECT_EQ(load_text("#" + std::string(limit - 2, 'x'))->Len(), 0u);
  auto last = load_text("a.example\n" + std::string(limit, 'b'));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Len(), 1u);
}

// Windows editors may open a UTF-8 file with a byte order mark; the first entry is still the
// name after it. Further on, the same bytes are part of a line.
TEST(DomainList, ByteOrderMarkAtTheStartIsNoPartOfTheFirstName) {
  auto list = load_text("\xEF\xBB\xBFone.example\r\ntwo.example\r\n");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->Has("one.example."));
  EXPECT_TRUE(list->Has("two.example."));
  EXPECT_EQ(list->Len(), 2u);
  auto later = load_text("one.example\n\xEF\xBB\xBFtwo.example\n");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_FALSE(later->Has("two.example."));
}

TEST(LineScanner, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t\v\f\r\n a b \n", "a b"},
      {"\xc2\xa0\xc2\x85x\xe2\x80\x80\xe2\x80\x8a", "x"},  // NBSP, NEL, U+2000, U+200A
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not
      {"\xc2x\xa0", "\xc2x\xa0"},  // broken UTF-8 stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.out);
}

}  // namespace
}  // namespace zelvan::dispatcher::domainlist
