#include "zelvan-doh-main/app/identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fake_tools.hpp"

namespace zelvan::app {
namespace {

using platform::Adapter;
namespace fs = std::filesystem;

std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(Identity, AccountIdRules) {
  struct Case {
    const char* text;
    bool letters_digits;  // IsValidId
    bool account_id;      // 4..12 bytes too
  };
  const Case cases[] = {
      {"", true, false},
      {"abc", true, false},                     // 3 bytes
      {"abcd", true, true},                     // 4
      {"abcdefghijkl", true, true},             // 12
      {"abcdefghijklm", true, false},           // 13
      {"中文字符", true, true},                 // four CJK ideographs, 12 bytes
      {"中文字符五", true, false},              // 15 bytes
      {"ab12", true, true},
      {"ab-cd", false, false},                  // hyphen
      {"abcd\n", false, false},                 // trailing line end
      {"ab cd", false, false},
      {"abcd.", false, false},
      {"\xD9\xA1\xD9\xA2\xD9\xA3", true, true},  // Arabic-Indic digits (Nd), 6 bytes
      {"\xC7\x85" "abc", true, true},            // Lt (ǅ)
      {"\xCA\xB0" "abc", true, true},            // Lm (ʰ)
      {"\xE2\x85\xA0\xE2\x85\xA1", false, false},  // Roman numerals are Nl
      {"\xC2\xBD" "abc", false, false},          // ½ is No
      {"ab\xFF" "cd", false, false},             // not UTF-8
      {"\xC0\x80" "abc", false, false},          // overlong
      {"\xED\xA0\x80" "a", false, false},        // surrogate
      {"\xE4\xB8", false, false},                // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IsValidId(c.text), c.letters_digits);
    EXPECT_EQ(valid_account_id(c.text), c.account_id);
  }
}

// Every code point the Unicode Character Database lists, and the gaps between them.
TEST(Identity, LettersAndDigitsFollowTheCharacterDatabase) {
  const fs::path ucd = "/usr/share/unicode/UnicodeData.txt";
  std::ifstream in(ucd);
  if (!in) GTEST_SKIP() << ucd << " missing (Debian package unicode-data)";
  std::vector<signed char> category(0x110000, -1);  // -1 unlisted, 0 other, 1 L or Nd
  std::string line;
  char32_t range_first = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, ';');) f.push_back(part);
    const auto cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    const bool wanted = f[2].starts_with('L') || f[2] == "Nd";
    if (f[1].ends_with(", First>")) {
      range_first = cp;
      continue;
    }
    const char32_t lo = f[1].ends_with(", Last>") ? range_first : cp;
    for (char32_t c = lo; c <= cp; ++c) category[c] = wanted ? 1 : 0;
  }
  std::size_t wrong = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // no UTF-8 form
    const bool want = category[cp] == 1;
    if (IsValidId(utf8(cp)) != want && ++wrong <= 5) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " should be " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

Result<std::vector<Adapter>> adapters_with(std::vector<std::vector<std::uint8_t>> macs) {
  std::vector<Adapter> out;
  for (auto& m : macs) out.push_back({"if" + std::to_string(out.size()), {}, 6, m});
  return out;
}

TEST(Identity, MacAddressOfTheFirstAdapterThatHasOne) {
  auto mac = [](Result<std::vector<Adapter>> list) {
    return getMacAddrs([&] { return list; });
  };
  EXPECT_EQ(mac(adapters_with({{}, {0x52, 0x54, 0x00, 0x0a, 0xbc, 0xff}, {1, 2, 3, 4, 5, 6}})),
            "52:54:00:0a:bc:ff");
  EXPECT_EQ(mac(adapters_with({{2, 0xfc, 0, 0, 0, 1, 0xaa, 0xbb}})), "02:fc:00:00:00:01:aa:bb");
  EXPECT_EQ(mac(adapters_with({{}, {}})), "xxxxxxxxxxxx");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(mac(fail(Error("no adapters today"))), "xxxxxxxxxxxx");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fail to get net interfaces: no adapters today\n");
}

TEST(Identity, ReadAtStartAndFilledIntoTheUrl) {
  const std::string url = "https://doh%s%s-win%s%s.zelvan.example/dns-query";
  const AdapterSource adapters = [] { return adapters_with({{}, {0x52, 0x54, 0, 1, 2, 3}}); };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    std::string account_id;
    std::string mac;
    std::string filled;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "", "525400010203",
       "https://doh-win-525400010203.zelvan.example/dns-query"},
      {"empty file", "", "", "525400010203",
       "https://doh-win-525400010203.zelvan.example/dns-query"},
      {"valid id", "abcd1234", "abcd1234", "", "https://doh-abcd1234-win.zelvan.example/dns-query"},
      {"CJK id", "中文字符", "中文字符", "", "https://doh-中文字符-win.zelvan.example/dns-query"},
      {"3 bytes", "abc", "", "", "https://doh-win-.zelvan.example/dns-query"},
      {"13 bytes", "abcdefghijklm", "", "", "https://doh-win-.zelvan.example/dns-query"},
      {"hyphen", "ab-cd", "", "", "https://doh-win-.zelvan.example/dns-query"},
      {"line end", "abcd\n", "", "", "https://doh-win-.zelvan.example/dns-query"},
  };
  zelvan::testing::FakeTools dir;  // a scratch folder
  const fs::path file = dir.dir() / "userid_file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    if (c.file) zelvan::testing::write_file(file, *c.file);
    const Identity id = read_identity(file, adapters);
    EXPECT_EQ(id.account_id, c.account_id);
    EXPECT_EQ(id.mac, c.mac);
    EXPECT_EQ(fill_doh_url(url, id), c.filled);
  }
  // A fifth placeholder has no value and stays as it is.
  EXPECT_EQ(fill_doh_url("%s%%%s|%s|%s|%s", {.account_id = "", .mac = "m"}), "%|-|m|%s");
}

}  // namespace
}  // namespace zelvan::app
