#include "platform/adapters.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/posix/sysfs_adapter.hpp"

namespace zelvan::platform {
namespace {

namespace fs = std::filesystem;

class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelvan-sysfs-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  void add(const std::string& name, const std::string& type, const std::string& operstate,
           const std::string& address, bool wireless = false) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "type") << type << "\n";
    std::ofstream(root_ / name / "operstate") << operstate << "\n";
    if (!address.empty()) std::ofstream(root_ / name / "address") << address << "\n";
    if (wireless) fs::create_directory(root_ / name / "wireless");
  }

  fs::path root_;
};

TEST_F(SysfsTree, DescribesInterfacesAsWindowsWould) {
  add("wlan0", "1", "up", "a4:5e:60:0b:1c:ff", true);
  add("eth1", "1", "lowerlayerdown", "52:54:00:12:34:56");
  add("lo", "772", "unknown", "00:00:00:00:00:00");
  add("tun0", "65534", "up", "");
  add("ppp0", "512", "dormant", "");
  add("fw0", "24", "down", "00:11:22:33:44:55:66:77");
  add("ib0", "32", "up", "80:00:00:48:fe:80");
  add("odd", "garbage", "sideways", "zz:zz");

  struct Want {
    const char* name;
    OperStatus status;
    std::uint32_t type;
    std::vector<std::uint8_t> mac;
  };
  const Want wants[] = {
      {"wlan0", OperStatus::up, if_type::ieee80211, {0xa4, 0x5e, 0x60, 0x0b, 0x1c, 0xff}},
      {"eth1", OperStatus::lower_layer_down, if_type::ethernet, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
      {"lo", OperStatus::unknown, if_type::software_loopback, {}},
      {"tun0", OperStatus::up, if_type::tunnel, {}},
      {"ppp0", OperStatus::dormant, if_type::ppp, {}},
      {"fw0", OperStatus::down, if_type::ieee1394, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {"ib0", OperStatus::up, if_type::other, {0x80, 0, 0, 0x48, 0xfe, 0x80}},
      {"odd", OperStatus::unknown, if_type::other, {}},
      {"missing", OperStatus::unknown, if_type::other, {}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto a = posix::read_sysfs_adapter(root_, w.name);
    EXPECT_EQ(a.friendly_name, w.name);
    EXPECT_EQ(a.oper_status, w.status);
    EXPECT_EQ(a.if_type, w.type);
    EXPECT_EQ(a.hardware_address, w.mac);
  }
}

TEST(ListAdapters, ListsTheLoopbackOnceAmongOthers) {
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().message();
  std::set<std::string> names;
  for (const auto& a : *adapters) EXPECT_TRUE(names.insert(a.friendly_name).second) << a.friendly_name;
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const Adapter& a) { return a.friendly_name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->if_type, if_type::software_loopback);
  EXPECT_TRUE(lo->hardware_address.empty());
}

}  // namespace
}  // namespace zelvan::platform
