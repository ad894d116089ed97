// zelvan-dispatcher: the DNS dispatcher on its own, configured by a YAML file instead of the
// tray program's built-in text; no tray, no system DNS changes. For development, the e2e
// tests and the benchmarks:
//
//   zelvan-dispatcher -config FILE [-debug=false] [-quiet] [-cpu N]
//
// Exit status: 0 after SIGINT or SIGTERM (or -h), 1 when the configuration cannot be read,
// loaded or built or the listeners fail, 2 for a rejected command line.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "common/flags.hpp"
#include "common/io_pool.hpp"
#include "zelvan-doh-main/app/command_line.hpp"
#include "zelvan-doh-main/dispatcher/config.hpp"
#include "zelvan-doh-main/dispatcher/idle_trim.hpp"
#include "zelvan-doh-main/dispatcher/init.hpp"
#include "zelvan-doh-main/dispatcher/logger.hpp"

namespace {

namespace asio = boost::asio;
using namespace zelvan;

constexpr const char* kName = "zelvan-dispatcher";

// Ends at once: the tasks on the io threads are not torn down, as nothing built at start-up
// ever is.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "{}: {}\n", kName, message);
  end_process(1);
}

Result<std::string> read_config_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return failf("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[16384];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return failf("read {}: {}", path, std::strerror(errno));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  app::Options options;
  std::string config_path;
  const int cpus = app::logical_cpus();
  FlagSet flags(argc > 0 ? argv[0] : kName);
  flags.string_var(config_path, "config", "", "[path] the dispatcher's YAML configuration");
  flags.bool_var(options.debug, "debug", true, "more log");
  flags.bool_var(options.quiet, "quiet", false, "no log");
  flags.int_var(options.cpu, "cpu", cpus,
                "the maximum number of CPUs that can be executing simultaneously");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = flags.parse(args); !parsed) return is(parsed.error(), err_help) ? 0 : 2;
  if (config_path.empty()) {
    fmt::print(stderr, "{}: -config is required\n{}", kName, flags.usage());
    return 2;
  }

  auto text = read_config_file(config_path);
  if (!text) die(fmt::format("can not read config file: {}", text.error()));
  auto config = dispatcher::LoadConfig(*text);
  if (!config) die(fmt::format("can not load config file, {}", config.error()));

  const int threads = app::io_threads(options, cpus);
  asio::io_context io(1);
  IoPool pool(io, threads);
  const auto executors = pool.executors();
  auto d = dispatcher::InitDispatcher(*config, io.get_executor());
  if (!d) die(fmt::format("failed to init dispatcher: {}", d.error()));
  (*d)->executors = executors;
  (*d)->idleTrim =
      std::make_shared<dispatcher::IdleTrim>(executors, dispatcher::IdleTrim::kQuiet);
  dispatcher::dispatcher_log().set_level(app::dispatcher_level(options));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec) end_process(0);
  });
  asio::co_spawn(io, (*d)->StartServer(), [](std::exception_ptr e, Error err) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        die(fmt::format("server exited with err: {}", x.what()));
      } catch (...) {
        die("server exited with err: unknown exception");
      }
    }
    die(fmt::format("server exited with err: {}", err));
  });

  pool.run();
  return 0;
}
