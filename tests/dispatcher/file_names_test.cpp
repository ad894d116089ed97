// Files named in a configuration are named in UTF-8, whatever the system's code page.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_names.hpp"
#include "zelvan-doh-main/dispatcher/ca_pool.hpp"
#include "zelvan-doh-main/dispatcher/domainlist/load_helper.hpp"
#include "zelvan-doh-main/dispatcher/netlist/list.hpp"

namespace zelvan::dispatcher {
namespace {

namespace fs = std::filesystem;

class FileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelvan-names-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text to a file whose name holds Chinese characters, and gives its name in UTF-8.
  std::string write(std::u8string_view name, std::string_view text) {
    const fs::path p = dir_ / fs::path(std::u8string(name));
    std::ofstream(p, std::ios::binary) << text;
    return path_utf8(p);
  }

  fs::path dir_;
};

TEST_F(FileNames, ListsAndCertificateFilesAreFoundByTheirUtf8Names) {
  auto domains = domainlist::LoadFormFile(write(u8"广告名单.txt", "ads.example\n"));
  ASSERT_TRUE(domains) << domains.error().message();
  EXPECT_TRUE(domains->Has("ads.example."));

  auto networks = netlist::NewListFromFile(write(u8"网段.txt", "192.0.2.0/24\n"));
  ASSERT_TRUE(networks) << networks.error().message();
  EXPECT_EQ(networks->Len(), 1u);

  // Found and read: what fails is the content, which holds no certificate.
  const std::string ca = write(u8"根证书.pem", "no certificate here\n");
  auto pool = caPath2Pool({ca});
  ASSERT_FALSE(pool);
  EXPECT_EQ(std::string(pool.error().message()),
            "AppendCertsFromPEM: no certificate was successfully parsed in " + ca);
}

}  // namespace
}  // namespace zelvan::dispatcher
