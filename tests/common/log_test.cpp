/*
 * Tests the logger: value quoting, local time stamps with a zone offset, the key=value line
 * layout, sorted and reusable entries with deferred fields, level thresholds that skip formatting,
 * fatal handling, and a log file shared by threads. The fixture pins the zone with a TZ rule and
 * the clock to a fixed instant, so a memory sink can be compared against exact strings.
 */
#include "common/log.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvan {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 02:04:05 UTC.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::from_time_t(1797300245);
}

// The C library reads TZ only on tzset, so each change is followed by it. Windows has no unsetenv,
// so null is passed to _putenv_s as an empty value there.
void set_zone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz != nullptr ? tz : "");
  _tzset();
#else
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

// Pins the local zone with a TZ rule (no zone database needed) and restores it after.
class ZoneGuard {
 public:
  // An unset TZ stays nullopt, so the destructor removes the variable again instead of setting it
  // to an empty value.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set_zone(tz);
  }
  ~ZoneGuard() { set_zone(old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::string> old_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the zone is pinned and the sink made before the
  // logger takes the sink. In the rule "XST-8" the negative offset means east of UTC, which prints
  // as +08:00. A fixed clock makes every time field identical.
  LoggerTest() : zone_("XST-8"), logger_(sink_, LogLevel::debug) { logger_.set_clock(&fixed_now); }

  ZoneGuard zone_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger logger_;
};

TEST(LogValue, QuotesAnythingButPlainCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"example.com.", "example.com."},
      {"a-b_c/d@e^f+g.1", "a-b_c/d@e^f+g.1"},
      {"", ""},  // nothing but plain characters either: written "k="
      {"a b", R"("a b")"},
      {"127.0.0.1:53", R"("127.0.0.1:53")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"配置...", R"("配置...")"},          // printable UTF-8 stays
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // so does a 4-byte rune
      {"bad\xff\xc3", R"("bad\xff\xc3")"},  // broken UTF-8 goes byte by byte
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is broken UTF-8
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},     // no-break space is not printable
      {"\xE3\x80\x80", R"("\u3000")"},        // nor is the ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_log_value(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(LogTime, LocalTimeWithZoneOffset) {
  struct Case {
    const char* tz;
    const char* text;
  };
  // Zones behind UTC print a negative offset with minutes, such as -03:30 for "XST+3:30", and zero
  // offset prints as "Z" instead of +00:00.
  const Case cases[] = {
      {"XST-8", "2026-12-15T10:04:05+08:00"},
      {"UTC0", "2026-12-15T02:04:05Z"},
      {"XST+3:30", "2026-12-14T22:34:05-03:30"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    std::string out;
    append_rfc3339_local(out, fixed_now());
    EXPECT_EQ(out, c.text) << c.tz;
  }
}

// Each record is time, level and msg, followed by the entry's fields. msg is quoted only when
// needed ("plain" stays bare), and the entry's fields appear again on every record it writes.
TEST_F(LoggerTest, LineFormat) {
  logger_.warningf("dispatch: upstream {} err after {}ms: {},", "local", 12, "i/o timeout");
  LogEntry entry(&logger_);
  entry.set("question", "[{example.com. 1 1}]").set("id", std::uint16_t{4711});
  entry.info("plain");
  entry.debugf("dispatch: reply from upstream {} accepted, rtt: {}ms", "local", 3);

  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"(time="2026-12-15T10:04:05+08:00" level=warning )"
            R"(msg="dispatch: upstream local err after 12ms: i/o timeout,")");
  EXPECT_EQ(lines[1],
            R"(time="2026-12-15T10:04:05+08:00" level=info msg=plain id=4711 )"
            R"(question="[{example.com. 1 1}]")");
  EXPECT_EQ(lines[2],
            R"(time="2026-12-15T10:04:05+08:00" level=debug )"
            R"(msg="dispatch: reply from upstream local accepted, rtt: 3ms" id=4711 )"
            R"(question="[{example.com. 1 1}]")");
  // Every record ends in a newline.
  EXPECT_EQ(sink_->text().back(), '\n');
}

// Fields follow msg sorted by key, and setting a key again replaces its value (alpha=4).
// with_field yields a separate entry, so "beta" appears on line a but not on line b. An empty
// value is written as "k=".
TEST_F(LoggerTest, FieldsAreSortedAndEntriesAreReusable) {
  LogEntry entry(&logger_);
  entry.set("zeta", "1").set("alpha", "2").set("mid", "3").set("alpha", "4");
  auto adhoc = entry.with_field("beta", "x y");
  adhoc.info("a");
  entry.info("b");
  logger_.with_field("k", "").error("c");

  // Pooled use: values cleared, keys kept; the strings keep their storage.
  const char* storage = entry.value_of("mid").data();
  entry.clear_values();
  entry.set("mid", "7");
  EXPECT_EQ(entry.value_of("mid").data(), storage);
  entry.warning("d");
  entry.unbind();
  // With no logger bound, the record goes nowhere, so only four lines exist.
  entry.error("unbound: not written");

  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string prefix = R"(time="2026-12-15T10:04:05+08:00" )";
  EXPECT_EQ(lines[0], prefix + R"(level=info msg=a alpha=4 beta="x y" mid=3 zeta=1)");
  EXPECT_EQ(lines[1], prefix + R"(level=info msg=b alpha=4 mid=3 zeta=1)");
  EXPECT_EQ(lines[2], prefix + R"(level=error msg=c k=)");
  EXPECT_EQ(lines[3], prefix + R"(level=warning msg=d alpha= mid=7 zeta=)");
}

// A deferred field is made once, on the first record written, and never when nothing is
// written; the entry holds its source only until then.
TEST_F(LoggerTest, DeferredFieldIsFilledOnceWhenARecordIsWritten) {
  struct Source {
    std::string text;
    int fills = 0;
  };
  // The entry passes the source back as const void*. The callback casts it and writes the value
  // into the entry's string, counting each fill.
  auto fill = [](std::string& value, const void* p) {
    auto* src = static_cast<Source*>(const_cast<void*>(p));
    ++src->fills;
    value = src->text;
  };
  logger_.set_level(LogLevel::info);
  auto src = std::make_shared<Source>(Source{"[{a.example. 1 1}]"});
  LogEntry entry(&logger_);
  entry.set("id", 7);
  entry.set_deferred("question", src, fill);
  entry.debug("below the threshold");
  EXPECT_EQ(src->fills, 0);
  // Two references: the test's and the one the entry holds while the field is unfilled. The debug
  // record is below the threshold, so it neither fills nor releases the source.
  EXPECT_EQ(src.use_count(), 2);
  entry.info("one");
  entry.warningf("{}", "two");
  EXPECT_EQ(src->fills, 1);
  EXPECT_EQ(src.use_count(), 1);  // let go once filled

  // Dropped unfilled by clear_values, as a pooled entry is; a copy carries the value.
  LogEntry pooled(&logger_);
  pooled.set_deferred("question", src, fill);
  // clear_values drops the unfilled source without calling the fill callback, so the count stays
  // at 1.
  pooled.clear_values();
  EXPECT_EQ(src.use_count(), 1);
  pooled.set_deferred("question", src, fill);
  pooled.with_field("k", "v").info("three");
  EXPECT_EQ(src->fills, 2);

  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = R"(time="2026-12-15T10:04:05+08:00" )";
  EXPECT_EQ(lines[0], prefix + R"(level=info msg=one id=7 question="[{a.example. 1 1}]")");
  EXPECT_EQ(lines[1], prefix + R"(level=warning msg=two id=7 question="[{a.example. 1 1}]")");
  EXPECT_EQ(lines[2], prefix + R"(level=info msg=three k=v question="[{a.example. 1 1}]")");
}

// Formatting below the threshold never happens: this type counts its formatter calls.
struct Counted {
  int* calls;
};

}  // namespace
}  // namespace zelvan

template <>
struct fmt::formatter<zelvan::Counted> : fmt::formatter<int> {
  auto format(const zelvan::Counted& c, fmt::format_context& ctx) const {
    // Prints the incremented count, so each formatting call both shows and records itself.
    return fmt::formatter<int>::format(++*c.calls, ctx);
  }
};

namespace zelvan {
namespace {

TEST_F(LoggerTest, ThresholdAndLevelNames) {
  // The expected count relies on these levels being 0 to 3 in this order. For example, threshold
  // warning (2) gives 4 - 2 = 2 lines and exactly 2 formatter calls, since skipped levels are
  // never formatted.
  const LogLevel levels[] = {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error};
  const char* names[] = {"debug", "info", "warning", "error"};
  for (auto threshold : levels) {
    sink_->clear();
    logger_.set_level(threshold);
    int calls = 0;
    logger_.debugf("{}", Counted{&calls});
    logger_.infof("{}", Counted{&calls});
    logger_.warningf("{}", Counted{&calls});
    logger_.errorf("{}", Counted{&calls});
    auto lines = sink_->lines();
    int expected = 4 - static_cast<int>(threshold);
    ASSERT_EQ(static_cast<int>(lines.size()), expected) << level_name(threshold);
    EXPECT_EQ(calls, expected);
    for (int i = 0; i < expected; ++i) {
      auto want = std::string("level=") + names[static_cast<int>(threshold) + i] + " ";
      EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
    }
  }
  // fatal lies outside the loop because it would exit, yet it still has a name.
  EXPECT_EQ(level_name(LogLevel::fatal), "fatal");
}

// Thrown by the replacement exit function so the test can see fatal end without stopping the
// process.
struct Exited {
  int code;
};

TEST_F(LoggerTest, FatalRunsHookWritesAndExits) {
  std::vector<std::string> events;
  bool nest = false;
  logger_.set_level(LogLevel::error);
  // The hook runs before the fatal record is written, as "hook after 0 lines" shows.
  logger_.set_fatal_hook([&] {
    events.push_back("hook after " + std::to_string(sink_->lines().size()) + " lines");
    if (nest) logger_.fatal("nested");  // does not run the hook again
  });
  logger_.set_exit([&](int code) {
    events.push_back("exit " + std::to_string(code));
    // Throwing unwinds out of fatal, so reaching the line after the call means fatal returned.
    throw Exited{code};
  });
  LogEntry entry(&logger_);
  entry.set("id", 1);
  auto run = [&](auto&& fatal_call) {
    events.clear();
    sink_->clear();
    try {
      fatal_call();
      ADD_FAILURE() << "fatal returned";
    } catch (const Exited& e) {
      EXPECT_EQ(e.code, 1);
    }
  };

  // The entry's id field is carried onto the fatal line.
  run([&] { entry.fatalf("main: server exited with err: {}", "boom"); });
  EXPECT_EQ(events, (std::vector<std::string>{"hook after 0 lines", "exit 1"}));
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
      R"(time="2026-12-15T10:04:05+08:00" level=fatal msg="main: server exited with err: boom" id=1)"}));

  nest = true;
  // The nested fatal skips the hook, writes its record and exits by throwing. The exception passes
  // up through the hook and the outer call, so "outer" is never written, and the hook and exit
  // each appear only once.
  run([&] { logger_.fatal("outer"); });
  EXPECT_EQ(events, (std::vector<std::string>{"hook after 0 lines", "exit 1"}));
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_NE(sink_->lines()[0].find("level=fatal msg=nested"), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsWithStatusOne) {
  // The threadsafe style runs the statement in a freshly started process instead of a fork, and
  // the pattern is matched against its stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger logger(stderr_sink(), LogLevel::error);
        logger.fatal("fatal: the end");
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="fatal: the end")");
}

// Checks that opening appends to existing text, that lines from several threads are never torn or
// mixed, that a new file gets mode 0666 less the umask, and that a missing directory fails with
// the path in its message.
TEST(LogFile, AppendsWholeLinesFromManyThreads) {
  // The steady-clock count makes the directory name differ between runs.
  auto dir = std::filesystem::temp_directory_path() /
             ("zelvan-log-test-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "app.log").string();
  { std::ofstream(path) << "kept\n"; }

  auto sink = open_log_file(path);
  ASSERT_TRUE(sink) << sink.error().message();
  constexpr int kThreads = 4, kLines = 500;
  {
    // The logger holds the file open too; Windows removes no file that is open.
    Logger logger(*sink, LogLevel::info);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          logger.with_field("thread", std::to_string(t)).infof("line {} of a long enough text", i);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // Releases the last handle to the file so it can be read, removed and opened again.
  sink->reset();

  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "kept");
  // Each line must match in full; a torn or interleaved write breaks the match or changes the
  // count of 4 × 500 = 2000.
  const std::regex well_formed(
      R"re(time="[0-9T:+Z-]+" level=info msg="line [0-9]+ of a long enough text" thread=[0-3])re");
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, well_formed)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  in.close();

#ifndef _WIN32
  // Created for everyone to read and write, as far as the umask lets it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  std::filesystem::remove(path);
  auto again = open_log_file(path);
  ASSERT_TRUE(again);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // For example, a umask of 022 gives 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  again->reset();
#endif
  std::filesystem::remove_all(dir);

  // The directory was just removed, so the parent path does not exist and opening must fail.
  auto missing = open_log_file((dir / "no" / "such.log").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("such.log"), std::string_view::npos);
}

}  // namespace
}  // namespace zelvan
