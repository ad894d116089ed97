// posix backend of the process facility: /bin/sh -c through posix_spawn, stdout through a pipe.

#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

extern char** environ;

namespace zelvan::platform {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Keeps pipe ends off 0..2 so that the child's redirections cannot clobber them (possible when
// the parent runs with a standard stream closed, as services do).
int above_std_streams(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // stdin and stderr on the null device, stdout onto the pipe's write end.
  bool redirect(int stdout_fd) {
    return ok_ && posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

Error wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::format("wait: {}", errno_text(errno));
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? Error() : Error::format("exit status {}", code);
  }
  if (WIFSIGNALED(status)) return Error::format("signal: {}", strsignal(WTERMSIG(status)));
  return Error::format("wait: unexpected status {}", status);
}

}  // namespace

CmdOutput run_interpreter(std::string_view command, InterpreterOptions) {
  CmdOutput result;
  int fds[2];
  // Close-on-exec, so that a child spawned at the same time by another thread does not keep
  // our write end open and hold up our end-of-file.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.err = Error::format("pipe: {}", errno_text(errno));
    return result;
  }
  int read_fd = above_std_streams(fds[0]);
  int write_fd = above_std_streams(fds[1]);
  if (read_fd < 0 || write_fd < 0) {
    result.err = Error::format("pipe: {}", errno_text(errno));
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
    return result;
  }

  SpawnActions actions;
  std::string cmd(command);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = actions.redirect(write_fd)
               ? posix_spawn(&pid, "/bin/sh", actions.get(), nullptr, argv, environ)
               : ENOMEM;
  close(write_fd);
  if (rc != 0) {
    close(read_fd);
    result.err = Error::format("fork/exec /bin/sh: {}", errno_text(rc));
    return result;
  }

  // Read to end-of-file before waiting: a child with more output than the pipe holds would
  // otherwise block forever on its write while we block on its exit.
  char buf[16384];
  for (;;) {
    ssize_t n = read(read_fd, buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(read_fd);
  result.err = wait_status(pid);
  return result;
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("readlink /proc/self/exe: {}", ec.message());
  return path;
}

Result<bool> hold_process_lock(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract address: a leading NUL, no file; it goes with the last socket bound to it.
  if (name.empty() || name.size() + 1 > sizeof(address.sun_path)) {
    return failf("process lock {}: name too long", name);
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("process lock {}: socket: {}", name, errno_text(errno));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    close(fd);
    if (err == EADDRINUSE) return false;
    return failf("process lock {}: bind: {}", name, errno_text(err));
  }
  return true;  // the socket stays open, unused, for as long as the process lives
}

}  // namespace zelvan::platform
