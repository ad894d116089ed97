#pragma once
// The tray program's command line and what it decides: the dispatcher log's threshold, the
// status task, the number of io threads, and the diagnostic modes.

#include <cstdint>
#include <string>

#include "common/flags.hpp"
#include "common/log.hpp"

namespace zelvan::app {

struct Options {
  bool debug = true;
  bool quiet = false;
  std::int64_t cpu = 0;
  bool v = false;
  std::string probe_dot_timeout;
  std::string probe_tcp_timeout;
};

// Registers the six flags on a set named program (the usage heading) with their defaults;
// cpu defaults to logical_cpus.
FlagSet tray_flags(Options& options, std::string program, int logical_cpus);

enum class Mode { serve, version, probe_dot, probe_tcp };

// -v wins over the probes, the TLS probe over the TCP probe.
Mode mode_of(const Options& options);

// error with quiet, otherwise debug with debug, otherwise info.
LogLevel dispatcher_level(const Options& options);

// The status task runs when the dispatcher log is at debug.
inline bool runs_status_task(const Options& options) {
  return dispatcher_level(options) == LogLevel::debug;
}

// The io threads: cpu, or logical_cpus when cpu is below 1.
int io_threads(const Options& options, int logical_cpus);

// The number of logical processors, at least 1.
int logical_cpus();

}  // namespace zelvan::app
