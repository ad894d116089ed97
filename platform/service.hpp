#pragma once
// A program that runs as a system service: under the Windows service control manager, or in
// the foreground from a console (the only way on posix) until Ctrl+C or SIGTERM.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelvan::platform {

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
};

// The callbacks the service machinery makes. Both must return promptly: Start hands the work
// to a thread of its own.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// Where the service machinery reports: the event log under the service's name when run by
// the service control manager, standard error otherwise.
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual Error error(std::string_view msg) = 0;
  virtual Error warning(std::string_view msg) = 0;
  virtual Error info(std::string_view msg) = 0;
};

// Timestamped lines on standard error: the logger of a run from a console.
std::unique_ptr<ServiceLogger> make_stderr_logger();

// Writes "YYYY/MM/DD hh:mm:ss text\n" (local time) to standard error in one write and flushes
// it; false when the write failed.
bool write_stamped_stderr_line(std::string_view text);

class Service {
 public:
  virtual ~Service() = default;

  // Under the service control manager: Start when the service starts, Stop when it is asked
  // to stop or the system shuts down, then return. From a console: Start, wait for Ctrl+C or
  // SIGTERM, Stop, return. Call it from the main thread.
  virtual Error run() = 0;

  // Registers the service (automatic start, this executable, no arguments) and its event-log
  // source; removes both again.
  virtual Error install() = 0;
  virtual Error uninstall() = 0;

  // Owned by the service; valid as long as it is.
  virtual Result<ServiceLogger*> logger() = 0;
};

// The handler must outlive the service.
Result<std::unique_ptr<Service>> new_service(ServiceHandler& handler, ServiceConfig config);

}  // namespace zelvan::platform
