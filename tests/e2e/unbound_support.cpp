#include "e2e/unbound_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace zelvan::test {

namespace {

constexpr const char* kUnbound = "/usr/sbin/unbound";


bool tcp_accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

bool unbound_available() { return ::access(kUnbound, X_OK) == 0; }

Result<std::unique_ptr<Unbound>> Unbound::start(const UnboundOptions& options) {
  if (!unbound_available()) return failf("{} is not installed", kUnbound);
  auto port = free_loopback_port();
  if (!port) return fail(port.error());

  std::unique_ptr<Unbound> u(new Unbound());
  char tmpl[] = "/tmp/zelvan-unbound-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return failf("mkdtemp: {}", std::strerror(errno));
  u->dir_ = tmpl;
  u->port_ = *port;

  std::string conf = fmt::format(
      "server:\n"
      "  interface: 127.0.0.1@{port}\n"
      "  do-daemonize: no\n"
      "  chroot: \"\"\n"
      "  username: \"\"\n"
      "  directory: \"{dir}\"\n"
      "  pidfile: \"{dir}/unbound.pid\"\n"
      "  use-syslog: no\n"
      "  logfile: \"\"\n"
      "  verbosity: 1\n"
      "  num-threads: 1\n"
      "  do-ip6: no\n"
      "  access-control: 127.0.0.0/8 allow\n"
      "  local-zone: \".\" static\n",
      fmt::arg("port", *port), fmt::arg("dir", u->dir_));
  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  if (tls) {
    // Three ports asked for one after another: make sure they differ.
    for (int attempt = 0; attempt < 10 && (u->tls_port_ == 0 || u->https_port_ == 0); ++attempt) {
      auto p = free_loopback_port();
      if (!p) return fail(p.error());
      if (*p == u->port_ || *p == u->tls_port_) continue;
      (u->tls_port_ == 0 ? u->tls_port_ : u->https_port_) = *p;
    }
    if (u->https_port_ == 0) return failf("no free loopback port");
    conf += fmt::format(
        "  interface: 127.0.0.1@{tls}\n"
        "  interface: 127.0.0.1@{https}\n"
        "  tls-port: {tls}\n"
        "  https-port: {https}\n"
        "  tls-service-pem: \"{cert}\"\n"
        "  tls-service-key: \"{key}\"\n"
        "  http-endpoint: \"/dns-query\"\n",
        fmt::arg("tls", u->tls_port_), fmt::arg("https", u->https_port_),
        fmt::arg("cert", options.tls_cert), fmt::arg("key", options.tls_key));
  }
  for (const auto& line : options.server_lines) conf += "  " + line + "\n";
  for (const auto& rr : options.local_data) conf += "  local-data: \"" + rr + "\"\n";
  conf += "remote-control:\n  control-enable: no\n";
  {
    std::ofstream f(u->dir_ + "/unbound.conf");
    f << conf;
    if (!f) return failf("cannot write {}/unbound.conf", u->dir_);
  }

  const std::string conf_path = u->dir_ + "/unbound.conf";
  const std::string log_path = u->dir_ + "/unbound.log";
  const char* argv[] = {kUnbound, "-d", "-c", conf_path.c_str(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // unbound ends with the test process even when that one crashes (the signal follows the
    // forking thread: start unbound from the test's own thread). Only async-signal-safe calls.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(kUnbound, const_cast<char**>(argv));
    ::_exit(127);
  }
  if (pid < 0) return failf("fork: {}", std::strerror(errno));
  u->pid_ = pid;

  // Ready once it accepts TCP on every port: the UDP listener is open by then.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_accept = [&u, tls] {
    return tcp_accepts(u->port_) &&
           (!tls || (tcp_accepts(u->tls_port_) && tcp_accepts(u->https_port_)));
  };
  while (!all_accept()) {
    int status = 0;
    if (::waitpid(u->pid_, &status, WNOHANG) == u->pid_) {
      u->pid_ = -1;
      return failf("unbound exited at start: {}", u->log());
    }
    if (std::chrono::steady_clock::now() > give_up) {
      return failf("unbound did not start listening: {}", u->log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return u;
}

Unbound::~Unbound() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string Unbound::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::string Unbound::log() const {
  std::ifstream f(dir_ + "/unbound.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace zelvan::test
