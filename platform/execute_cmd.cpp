#include "common/execute_cmd.hpp"

#include "platform/process.hpp"

namespace zelvan {

CmdOutput execute_cmd(std::string_view command) {
  return platform::run_interpreter(command, {.hide_window = true});
}

}  // namespace zelvan
