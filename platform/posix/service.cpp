// posix backend of the service wrapper: no service manager to talk to, so the service always
// runs in the foreground and stops on SIGINT or SIGTERM.

#include "platform/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace zelvan::platform {
namespace {

// The write end of the pipe that the signal handler pokes; -1 when no run() is waiting.
volatile sig_atomic_t stop_pipe_write = -1;

extern "C" void on_stop_signal(int) {
  int saved = errno;
  int fd = stop_pipe_write;
  if (fd >= 0) {
    char byte = 1;
    [[maybe_unused]] auto n = write(fd, &byte, 1);
  }
  errno = saved;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

class ForegroundService final : public Service {
 public:
  ForegroundService(ServiceHandler& handler, ServiceConfig config)
      : handler_(handler), config_(std::move(config)) {}

  Error run() override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return Error::format("service {}: pipe: {}", config_.name, errno_text(errno));
    }
    stop_pipe_write = fds[1];
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int {}, old_term {};
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);

    Error err = handler_.Start();
    if (err) {
      err = Error::wrap(err, "service {}: start: {}", config_.name, err);
    } else {
      wait_readable(fds[0]);
      if (Error stop = handler_.Stop()) {
        err = Error::wrap(stop, "service {}: stop: {}", config_.name, stop);
      }
    }

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    stop_pipe_write = -1;
    close(fds[0]);
    close(fds[1]);
    return err;
  }

  Error install() override { return not_supported("install"); }
  Error uninstall() override { return not_supported("uninstall"); }
  Result<ServiceLogger*> logger() override { return logger_.get(); }

 private:
  static void wait_readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    for (;;) {
      int n = poll(&p, 1, -1);
      if (n > 0) return;
      if (n < 0 && errno != EINTR) return;
    }
  }

  Error not_supported(std::string_view what) const {
    return Error::format("{} service {}: not supported on this platform, run it in the foreground",
                         what, config_.name);
  }

  ServiceHandler& handler_;
  ServiceConfig config_;
  std::unique_ptr<ServiceLogger> logger_ = make_stderr_logger();
};

}  // namespace

Result<std::unique_ptr<Service>> new_service(ServiceHandler& handler, ServiceConfig config) {
  if (config.name.empty()) return failf("service name is empty");
  return std::make_unique<ForegroundService>(handler, std::move(config));
}

}  // namespace zelvan::platform
