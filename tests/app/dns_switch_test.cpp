#include "zelvan-doh-main/app/dns_switch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_tools.hpp"

namespace zelvan::app {
namespace {

using platform::Adapter;
using platform::OperStatus;
using zelvan::testing::FakeTools;
using zelvan::testing::read_file;
using zelvan::testing::write_file;
using Lines = std::vector<std::string>;
namespace type = platform::if_type;

struct Interface {
  Adapter adapter;
  const char* fixture;  // what `show dns` prints for it (tests/fixtures/netsh); nullptr: fails
};

Interface up(std::string name, std::uint32_t if_type, const char* fixture) {
  return {{std::move(name), OperStatus::up, if_type, {0x52, 0x54, 0, 1, 2, 3}}, fixture};
}
Interface with_status(Interface i, OperStatus status) {
  i.adapter.oper_status = status;
  return i;
}
Interface with_ipv6(Interface i, std::vector<std::string> servers) {
  i.adapter.ipv6_dns_servers = std::move(servers);
  return i;
}

// The switch against the fake netsh, its records at every level in memory.
class Switch : public ::testing::Test {
 protected:
  void use(const std::vector<Interface>& interfaces) {
    adapters_.clear();
    // What an earlier case gave netsh to print is gone: an interface without a fixture fails.
    for (const auto& entry : std::filesystem::directory_iterator(tools_.dir() / "netsh")) {
      std::filesystem::remove(entry.path());
    }
    for (const auto& i : interfaces) {
      adapters_.push_back(i.adapter);
      if (i.fixture != nullptr) tools_.show_dns(i.adapter.friendly_name, i.fixture);
    }
  }
  DnsSwitch make() {
    return DnsSwitch(log_, [this]() -> Result<std::vector<Adapter>> {
      if (list_error_) return fail(list_error_);
      return adapters_;
    }, execute_cmd, tools_.dir());
  }
  std::string restore_bat() const { return read_file(tools_.dir() / "restore.bat"); }
  std::string setting_bat() const { return read_file(tools_.dir() / "setting.bat"); }
  // The records without their time: "level=... msg=... fields".
  Lines records() const {
    Lines out;
    for (auto& line : sink_->lines()) out.push_back(line.substr(line.find("level=")));
    return out;
  }

  FakeTools tools_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{sink_, LogLevel::debug};
  std::vector<Adapter> adapters_;
  Error list_error_;
};

struct Case {
  const char* what;
  std::vector<Interface> interfaces;
  std::string restore;
  std::string setting;
  Lines commands;  // as netsh received them
};

TEST_F(Switch, WritesTheScriptsAndSwitchesQualifyingInterfaces) {
  const Case cases[] = {
      {"no qualifying interface",
       {up("Loopback Pseudo-Interface 1", type::software_loopback, "static_two"),
        with_status(up("Ethernet", type::ethernet, "static_two"), OperStatus::down),
        with_status(up("Wi-Fi", type::ieee80211, "static_two"), OperStatus::dormant),
        with_status(up("Ethernet 3", type::ethernet, "static_two"), OperStatus::unknown),
        up("Teredo Tunneling Pseudo-Interface", type::tunnel, "static_two"),
        up("PPP", type::ppp, "static_two"), up("ATM", type::atm, "static_two"),
        up("Other", type::other, "static_two")},
       "",
       "",
       {}},
      {"two servers",
       {up("Ethernet 2", type::ethernet, "static_two")},
       "netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8\n"
       "netsh interface ip add dns \"Ethernet 2\" 8.8.4.4 index=2\n",
       "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1"}},
      {"first server 127.0.0.1: restored to the fallback resolver, switched again",
       {up("Wi-Fi 2", type::ieee80211, "first_loopback")},
       "netsh interface ip set dns \"Wi-Fi 2\" static 223.5.5.5\n"
       "netsh interface ip add dns \"Wi-Fi 2\" 8.8.4.4 index=2\n",
       "netsh interface ip set dns \"Wi-Fi 2\" static 127.0.0.1\n",
       {"netsh interface ip show dns \"Wi-Fi 2\"",
        "netsh interface ip set dns \"Wi-Fi 2\" static 127.0.0.1"}},
      {"a later 127.0.0.1 adds no line; those after it follow the first",
       {up("Ethernet 2", type::ethernet, "later_loopback")},
       "netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8\n"
       "netsh interface ip add dns \"Ethernet 2\" 1.1.1.1 index=2\n"
       "netsh interface ip add dns \"Ethernet 2\" 9.9.9.9 index=3\n",
       "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1"}},
      {"two later 127.0.0.1: the next server is still restored second",
       {up("Ethernet 2", type::ethernet, "later_loopbacks")},
       "netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8\n"
       "netsh interface ip add dns \"Ethernet 2\" 9.9.9.9 index=2\n",
       "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1"}},
      {"no server at all: neither saved nor switched",
       {up("Ethernet 2", type::ethernet, "dhcp_none")},
       "",
       "",
       {"netsh interface ip show dns \"Ethernet 2\""}},
      {"first piece no address: later servers saved, never switched",
       {up("Ethernet 2", type::ethernet, "first_not_address")},
       "netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8\n",
       "",
       {"netsh interface ip show dns \"Ethernet 2\""}},
      {"servers from DHCP come back as static ones",
       {up("Ethernet 2", type::ethernet, "dhcp_two")},
       "netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1\n"
       "netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=2\n",
       "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1"}},
      // An IPv6 text cannot survive the cut at colons, so a mapped address never reaches a
      // line from this tool's output (CanonicalAddress shows the dotted form it would get).
      {"IPv4-mapped text printed by the tool",
       {up("Ethernet 2", type::ethernet, "mapped")},
       "",
       "",
       {"netsh interface ip show dns \"Ethernet 2\""}},
      {"IPv6 servers are saved and switched to ::1 as well",
       {with_ipv6(up("Ethernet 2", type::ethernet, "static_two"),
                  {"2001:4860:4860::8888", "2001:4860:4860:0:0:0:0:8844"})},
       "netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8\n"
       "netsh interface ip add dns \"Ethernet 2\" 8.8.4.4 index=2\n"
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" static 2001:4860:4860::8888\n"
       "netsh interface ipv6 add dnsservers \"Ethernet 2\" 2001:4860:4860::8844 index=2\n",
       "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n"
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1",
        "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1"}},
      {"IPv6 servers alone: only those switched",
       {with_ipv6(up("Wi-Fi", type::ieee80211, "dhcp_none"), {"fe80::1"})},
       "netsh interface ipv6 set dnsservers \"Wi-Fi\" static fe80::1\n",
       "netsh interface ipv6 set dnsservers \"Wi-Fi\" static ::1\n",
       {"netsh interface ip show dns Wi-Fi", "netsh interface ipv6 set dnsservers Wi-Fi static ::1"}},
      {"first IPv6 server ::1: back to the network's servers alone",
       {with_ipv6(up("Ethernet 2", type::ethernet, "dhcp_none"), {"::1", "fd00::1"})},
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" dhcp\n",
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1"}},
      {"a later ::1 adds no line; what is no IPv6 address never reaches a command; other "
       "site-local servers are servers",
       {with_ipv6(up("Ethernet 2", type::ethernet, "dhcp_none"),
                  {"fd00::1", "::1", "::ffff:192.0.2.1", "fd00::3 & calc", "fd00::1%12", "",
                   "FD00:0::2", "fec0::53"})},
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" static fd00::1\n"
       "netsh interface ipv6 add dnsservers \"Ethernet 2\" fd00::2 index=2\n"
       "netsh interface ipv6 add dnsservers \"Ethernet 2\" fec0::53 index=3\n",
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1"}},
      {"Windows' stand-ins for no IPv6 server: switched, and back to the network's servers",
       {with_ipv6(up("Ethernet 2", type::ethernet, "static_two"),
                  {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"}),
        with_ipv6(up("Wi-Fi", type::ieee80211, "dhcp_none"), {"fec0:0:0:ffff::1", "2001:db8::53"})},
       "netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8\n"
       "netsh interface ip add dns \"Ethernet 2\" 8.8.4.4 index=2\n"
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" dhcp\n"
       "netsh interface ipv6 set dnsservers \"Wi-Fi\" static 2001:db8::53\n",
       "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n"
       "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1\n"
       "netsh interface ipv6 set dnsservers \"Wi-Fi\" static ::1\n",
       {"netsh interface ip show dns \"Ethernet 2\"",
        "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1",
        "netsh interface ipv6 set dnsservers \"Ethernet 2\" static ::1",
        "netsh interface ip show dns Wi-Fi", "netsh interface ipv6 set dnsservers Wi-Fi static ::1"}},
      {"show fails: nothing to read",
       {up("Ethernet 2", type::ethernet, nullptr)},
       "",
       "",
       {"netsh interface ip show dns \"Ethernet 2\""}},
      {"qualifying kinds in list order, others skipped, names kept byte for byte",
       {up("以太网 2", type::token_ring, "static_two_zh"),
        up("Loopback Pseudo-Interface 1", type::software_loopback, "static_two"),
        up("1394 & Co ^1", type::ieee1394, "dhcp_two"),
        with_status(up("Ethernet", type::ethernet, "static_two"), OperStatus::lower_layer_down),
        up("Wi-Fi", type::ieee80211, "static_two")},
       "netsh interface ip set dns \"以太网 2\" static 223.5.5.5\n"
       "netsh interface ip add dns \"以太网 2\" 223.6.6.6 index=2\n"
       "netsh interface ip set dns \"1394 & Co ^1\" static 192.168.1.1\n"
       "netsh interface ip add dns \"1394 & Co ^1\" 192.168.1.2 index=2\n"
       "netsh interface ip set dns \"Wi-Fi\" static 8.8.8.8\n"
       "netsh interface ip add dns \"Wi-Fi\" 8.8.4.4 index=2\n",
       "netsh interface ip set dns \"以太网 2\" static 127.0.0.1\n"
       "netsh interface ip set dns \"1394 & Co ^1\" static 127.0.0.1\n"
       "netsh interface ip set dns \"Wi-Fi\" static 127.0.0.1\n",
       {"netsh interface ip show dns \"以太网 2\"",
        "netsh interface ip set dns \"以太网 2\" static 127.0.0.1",
        "netsh interface ip show dns \"1394 & Co ^1\"",
        "netsh interface ip set dns \"1394 & Co ^1\" static 127.0.0.1",
        "netsh interface ip show dns Wi-Fi",
        "netsh interface ip set dns Wi-Fi static 127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(tools_.log_path());
    use(c.interfaces);
    make().StoreInterfaceInfo();
    EXPECT_EQ(restore_bat(), c.restore);
    EXPECT_EQ(setting_bat(), c.setting);
    EXPECT_EQ(tools_.commands(), c.commands);
  }
}

TEST_F(Switch, RecordsWhatItFoundAndDid) {
  use({up("Wi-Fi 2", type::ieee80211, "first_loopback")});
  make().StoreInterfaceInfo();
  EXPECT_EQ(records(),
            (Lines{
                R"(level=info msg="interface name is Wi-Fi 2, ip address is 127.0.0.1")",
                R"(level=info msg="interface Wi-Fi 2 dns server is 127.0.0.1 , restore dns to 223.5.5.5")",
                R"(level=info msg="change Wi-Fi 2 dns server to 127.0.0.1 success.")",
                R"(level=info msg="interface name is Wi-Fi 2, ip address is 8.8.4.4")",
                "level=info msg=\"save restore dns cmd (netsh interface ip set dns \\\"Wi-Fi 2\\\" "
                "static 223.5.5.5\\nnetsh interface ip add dns \\\"Wi-Fi 2\\\" 8.8.4.4 index=2\\n) "
                "to file (restore.bat)\"",
            }));
}

TEST_F(Switch, RecordsWhatItFoundAndDidOverIpv6) {
  tools_.fail_commands("*ipv6 set dnsservers*::1");
  use({with_ipv6(up("Wi-Fi 2", type::ieee80211, "dhcp_none"), {"::1", "fd00::1"})});
  make().StoreInterfaceInfo();
  const auto r = records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(Lines(r.begin(), r.begin() + 4),
            (Lines{
                R"(level=info msg="interface name is Wi-Fi 2, ip address is ::1")",
                R"(level=info msg="interface Wi-Fi 2 dns server is ::1 , restore dns to dhcp")",
                R"r(level=error msg="failed to change Wi-Fi 2 dns server to ::1(exit status 1)")r",
                R"(level=info msg="interface name is Wi-Fi 2, ip address is fd00::1")",
            }));
  // Failed or not, the switch is in the setting script and the restore lines stay.
  EXPECT_EQ(setting_bat(), "netsh interface ipv6 set dnsservers \"Wi-Fi 2\" static ::1\n");
  EXPECT_EQ(restore_bat(), "netsh interface ipv6 set dnsservers \"Wi-Fi 2\" dhcp\n");
}

TEST_F(Switch, FailedSwitchIsRecordedAndStillSaved) {
  tools_.fail_commands("*set dns*127.0.0.1");
  use({up("Ethernet 2", type::ethernet, "static_two")});
  make().StoreInterfaceInfo();
  EXPECT_EQ(restore_bat(),
            "netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8\n"
            "netsh interface ip add dns \"Ethernet 2\" 8.8.4.4 index=2\n");
  EXPECT_EQ(setting_bat(), "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n");
  EXPECT_EQ(
      records()[1],
      R"r(level=error msg="failed to change Ethernet 2 dns server to 127.0.0.1(exit status 1)")r");
}

TEST_F(Switch, NamesTheInterpreterWouldActOnAreSkipped) {
  using namespace std::string_literals;
  use({up("Eth\"x", type::ethernet, "static_two"), up("Eth%PATH%", type::ethernet, "static_two"),
       up("Eth\r\nx", type::ethernet, nullptr), up("Ethernet 2", type::ethernet, "static_two")});
  make().StoreInterfaceInfo();
  // Only the safe name reached a command or a script.
  EXPECT_EQ(tools_.commands(), (Lines{"netsh interface ip show dns \"Ethernet 2\"",
                                      "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1"}));
  EXPECT_EQ(setting_bat(), "netsh interface ip set dns \"Ethernet 2\" static 127.0.0.1\n");
  EXPECT_EQ(restore_bat().find("Eth\""), std::string::npos);
  EXPECT_EQ(restore_bat().find("Eth%"), std::string::npos);
  auto r = records();
  ASSERT_GE(r.size(), 3u);
  const std::string skipped =
      R"(level=error msg="StoreInterfaceInfo: interface skipped, its name holds a double quote, a percent sign or a line break" )";
  EXPECT_EQ(r[0], skipped + R"(interface="Eth\"x")");
  EXPECT_EQ(r[1], skipped + R"(interface="Eth%PATH%")");
  EXPECT_EQ(r[2], skipped + R"(interface="Eth\r\nx")");
}

TEST_F(Switch, RewritesBothFilesAtEveryStartEvenWhenNothingIsFound) {
  write_file(tools_.dir() / "restore.bat", "netsh interface ip set dns \"Old\" static 1.2.3.4\r\n");
  write_file(tools_.dir() / "setting.bat", "old");
  chmod((tools_.dir() / "restore.bat").c_str(), 0600);
  list_error_ = Error("GetAdaptersAddresses: access denied");
  make().StoreInterfaceInfo();
  EXPECT_EQ(restore_bat(), "");
  EXPECT_EQ(setting_bat(), "");
  for (const char* file : {"restore.bat", "setting.bat"}) {
    struct stat st {};
    ASSERT_EQ(stat((tools_.dir() / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
  }
  EXPECT_TRUE(tools_.commands().empty());
  EXPECT_EQ(records()[0],
            R"(level=error msg="StoreInterfaceInfo: failed to list network adapters: GetAdaptersAddresses: access denied")");
}

// The interfaces are switched before the script is saved. When it cannot be saved, that is
// an error, and the program's own restore puts back what this start found, not what an
// earlier start left in the file.
TEST_F(Switch, UnsavedScriptIsRecordedAndRestoredFromMemory) {
  // A directory in the file's place: the rename over it fails.
  std::filesystem::create_directories(tools_.dir() / "restore.bat" / "in-the-way");
  use({up("Ethernet 2", type::ethernet, "static_two")});
  auto dns = make();
  dns.StoreInterfaceInfo();
  EXPECT_EQ(records().back(),
            "level=error msg=\"failed to save restore dns cmd (netsh interface ip set dns "
            "\\\"Ethernet 2\\\" static 8.8.8.8\\nnetsh interface ip add dns \\\"Ethernet 2\\\" "
            "8.8.4.4 index=2\\n) to file (restore.bat)\"");
  EXPECT_FALSE(std::filesystem::exists(tools_.dir() / "restore.bat.tmp"));
  const auto before = tools_.commands().size();
  dns.restore_dns();
  const auto commands = tools_.commands();
  EXPECT_EQ(Lines(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()),
            (Lines{"netsh interface ip set dns \"Ethernet 2\" static 8.8.8.8",
                   "netsh interface ip add dns \"Ethernet 2\" 8.8.4.4 index=2"}));
}

TEST_F(Switch, RestoreRunsEveryLineAndLeavesTheFile) {
  tools_.fail_commands("*192.168.1.1*");
  // Edited by hand on Windows: the CR stays part of each command.
  const std::string script =
      "netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1\r\n"
      "\n"
      "netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=1\r\n";
  write_file(tools_.dir() / "restore.bat", script);
  auto dns = make();
  dns.restore_dns();
  dns.restore_dns();  // the same commands again
  const Lines once = {"netsh interface ip set dns \"Ethernet 2\" static 192.168.1.1\r",
                      "netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=1\r"};
  Lines twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(tools_.commands(), twice);
  EXPECT_EQ(restore_bat(), script);
  const Lines records_once = {
      R"(level=error msg="failed to restore dns server: exit status 1")",
      R"(level=info msg="restore dns: netsh interface ip add dns \"Ethernet 2\" 192.168.1.2 index=1\r")",
  };
  Lines records_twice = records_once;
  records_twice.insert(records_twice.end(), records_once.begin(), records_once.end());
  EXPECT_EQ(records(), records_twice);
}

// A restore from the menu and one on a fatal error can start at the same moment: the lines of
// the two runs must not interleave, or a later "set" would take off what an "add" put back.
TEST_F(Switch, RestoresFromTwoThreadsRunOneAfterTheOther) {
  write_file(tools_.dir() / "restore.bat",
             "netsh interface ip set dns \"Ethernet\" static 192.168.1.1\n"
             "netsh interface ip add dns \"Ethernet\" 192.168.1.2 index=2\n");
  std::mutex mu;
  Lines ran;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  DnsSwitch dns(log_, [] { return Result<std::vector<Adapter>>(); },
                [&](std::string_view command) {
                  const int now = ++running;
                  int seen = most.load();
                  while (now > seen && !most.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  {
                    std::lock_guard lock(mu);
                    ran.emplace_back(command);
                  }
                  --running;
                  return CmdOutput{};
                },
                tools_.dir());
  std::thread menu([&] { dns.restore_dns(); });
  dns.restore_dns();
  menu.join();
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0], ran[2]);
  EXPECT_EQ(ran[1], ran[3]);
  EXPECT_NE(ran[0], ran[1]);
}

TEST_F(Switch, RestoreWithoutScript) {
  make().restore_dns();
  EXPECT_EQ(records(), Lines{R"(level=error msg="restore file not exist.")"});
  EXPECT_TRUE(tools_.commands().empty());
}

TEST_F(Switch, RestoreAfterANothingFoundStartRunsAndRecordsNothing) {
  use({up("Ethernet 2", type::ethernet, "dhcp_none")});
  auto dns = make();
  dns.StoreInterfaceInfo();
  auto before = records().size();
  std::filesystem::remove(tools_.log_path());
  dns.restore_dns();
  EXPECT_EQ(records().size(), before);
  EXPECT_TRUE(tools_.commands().empty());
}

TEST_F(Switch, TheApplicationLogKeepsOnlyTheErrors) {
  // At the application log's fixed threshold the info records vanish; the errors stay.
  log_.set_level(LogLevel::warning);
  tools_.fail_commands("*set dns*127.0.0.1");
  use({up("Ethernet 2", type::ethernet, "static_two")});
  make().StoreInterfaceInfo();
  EXPECT_EQ(records(),
            Lines{R"r(level=error msg="failed to change Ethernet 2 dns server to 127.0.0.1(exit status 1)")r"});
}

}  // namespace
}  // namespace zelvan::app
