#include "zelvan-doh-main/app/command_line.hpp"

#include <algorithm>
#include <thread>

namespace zelvan::app {

FlagSet tray_flags(Options& options, std::string program, int logical_cpus) {
  FlagSet set(std::move(program));
  set.bool_var(options.debug, "debug", true, "more log");
  set.bool_var(options.quiet, "quiet", false, "no log");
  set.int_var(options.cpu, "cpu", logical_cpus,
              "the maximum number of CPUs that can be executing simultaneously");
  set.bool_var(options.v, "v", false, "show version info");
  set.string_var(options.probe_dot_timeout, "probe-dot-timeout", "",
                 "[ip:port] probe dot server's idle timeout");
  set.string_var(options.probe_tcp_timeout, "probe-tcp-timeout", "",
                 "[ip:port] probe tcp server's idle timeout");
  return set;
}

Mode mode_of(const Options& options) {
  if (options.v) return Mode::version;
  if (!options.probe_dot_timeout.empty()) return Mode::probe_dot;
  if (!options.probe_tcp_timeout.empty()) return Mode::probe_tcp;
  return Mode::serve;
}

LogLevel dispatcher_level(const Options& options) {
  if (options.quiet) return LogLevel::error;
  return options.debug ? LogLevel::debug : LogLevel::info;
}

int io_threads(const Options& options, int logical_cpus) {
  if (options.cpu < 1) return logical_cpus;
  // More threads than the machine could ever run together buys nothing.
  return static_cast<int>(std::min<std::int64_t>(options.cpu, 1024));
}

int logical_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace zelvan::app
