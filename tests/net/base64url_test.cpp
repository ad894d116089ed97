#include "net/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message.hpp"

namespace zelvan::net {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string encode(const std::vector<std::uint8_t>& data) {
  std::string out = "prefix:";
  append_base64url(out, data);
  return out.substr(7);
}

TEST(Base64Url, Rfc4648VectorsWithoutPaddingInTheUrlSafeAlphabet) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // '+' and '/' of the standard alphabet
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(encode(bytes(plain)), text) << plain;
    EXPECT_EQ(base64url_encoded_len(plain.size()), text.size());
    auto back = decode_base64url(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes(plain));
  }
  EXPECT_EQ(*decode_base64url("Zm8="), bytes("fo"));  // padding tolerated when decoding
}

TEST(Base64Url, Rfc8484ExampleQuery) {
  // RFC 8484 section 4.1.1: www.example.com A, ID 0, RD set.
  dns::Msg q;
  q.set_question("www.example.com.", dns::TypeA);
  q.header.id = 0;
  auto wire = dns::pack(q);
  ASSERT_TRUE(wire);
  EXPECT_EQ(encode(*wire), "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB");
}

TEST(Base64Url, DecodingRejectsWhatIsNotBase64Url) {
  for (const std::string bad : {"Zm9v+g", "Zm9v/g", "Z", "Zm9vY", "Zh", "Zm9 v"}) {
    EXPECT_FALSE(decode_base64url(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelvan::net
