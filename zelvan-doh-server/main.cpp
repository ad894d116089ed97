// zelvan-doh-server: the guard service. Wiring only; the guard lives in guard/.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "platform/service.hpp"
#include "zelvan-doh-server/guard/guard_log.hpp"
#include "zelvan-doh-server/guard/program.hpp"

int main(int argc, char** argv) {
  using namespace zelvan;

  if (Error err = guard::enter_executable_directory()) guard::stderr_log(err.message());

  guard::Program program;
  auto service = platform::new_service(program, guard::serviceConfig());
  if (!service) {
    fmt::print(stderr, "{}\n", service.error());
    return 1;
  }
  auto logger = (*service)->logger();
  if (!logger) {
    fmt::print(stderr, "{}\n", logger.error());
    return 1;
  }

  if (argc > 1) {
    std::string_view command = argv[1];
    if (command == "install") {
      if (Error err = (*service)->install()) {
        fmt::print(stderr, "{}\n", err);
        return 1;
      }
      fmt::print("安装成功\n");
    } else if (command == "uninstall") {
      if (Error err = (*service)->uninstall()) {
        fmt::print(stderr, "{}\n", err);
        return 1;
      }
      fmt::print("卸载成功\n");
    }
    return 0;
  }

  if (Error err = (*service)->run()) {
    (*logger)->error(err.message());
    return 1;
  }
  return 0;
}
