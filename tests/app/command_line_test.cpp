#include "zelvan-doh-main/app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvan::app {
namespace {

TEST(CommandLine, DecidesModeLogThresholdStatusTaskAndThreads) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    LogLevel level;
    bool status;
    int threads;  // with 6 logical processors
  };
  const Case cases[] = {
      {{}, Mode::serve, LogLevel::debug, true, 6},  // debug is on by default
      {{"-debug=false"}, Mode::serve, LogLevel::info, false, 6},
      {{"-quiet"}, Mode::serve, LogLevel::error, false, 6},
      {{"-quiet", "-debug"}, Mode::serve, LogLevel::error, false, 6},  // quiet wins
      {{"-quiet=false", "-debug=false"}, Mode::serve, LogLevel::info, false, 6},
      {{"-cpu", "2"}, Mode::serve, LogLevel::debug, true, 2},
      {{"-cpu=0"}, Mode::serve, LogLevel::debug, true, 6},  // below 1: the default
      {{"-cpu=-4"}, Mode::serve, LogLevel::debug, true, 6},
      {{"-v"}, Mode::version, LogLevel::debug, true, 6},
      {{"-v", "-probe-dot-timeout", "1.1.1.1:853"}, Mode::version, LogLevel::debug, true, 6},
      {{"-probe-tcp-timeout=1.1.1.1:53"}, Mode::probe_tcp, LogLevel::debug, true, 6},
      // Both probes: only the TLS one runs.
      {{"-probe-tcp-timeout=1.1.1.1:53", "-probe-dot-timeout=1.1.1.1:853"}, Mode::probe_dot,
       LogLevel::debug, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    FlagSet flags = tray_flags(o, "Zelvan_DoH", 6);
    ASSERT_TRUE(flags.parse(c.args));
    EXPECT_EQ(mode_of(o), c.mode);
    EXPECT_EQ(dispatcher_level(o), c.level);
    EXPECT_EQ(runs_status_task(o), c.status);
    EXPECT_EQ(io_threads(o, 6), c.threads);
  }
}

TEST(CommandLine, Usage) {
  Options o;
  EXPECT_EQ(tray_flags(o, "Zelvan_DoH", 8).usage(),
            "Usage of Zelvan_DoH:\n"
            "  -cpu int\n"
            "    \tthe maximum number of CPUs that can be executing simultaneously (default 8)\n"
            "  -debug\n"
            "    \tmore log (default true)\n"
            "  -probe-dot-timeout string\n"
            "    \t[ip:port] probe dot server's idle timeout\n"
            "  -probe-tcp-timeout string\n"
            "    \t[ip:port] probe tcp server's idle timeout\n"
            "  -quiet\n"
            "    \tno log\n"
            "  -v\tshow version info\n");
}

}  // namespace
}  // namespace zelvan::app
