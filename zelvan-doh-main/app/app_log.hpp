#pragma once
// The application log: every record of the tray application goes to "./Zelvan_DoH.log" beside
// the program, appended to, never truncated; only warning and above reach it, whatever the
// command line says.

#include <string>
#include <string_view>

#include "common/log.hpp"

namespace zelvan::app {

inline constexpr std::string_view app_log_file = "./Zelvan_DoH.log";
inline constexpr LogLevel app_log_level = LogLevel::warning;

// Points log at the file (created with permission bits 0666 when missing) at the fixed
// threshold. When the file cannot be opened, "error opening file: <error>" goes to standard
// output and the log keeps no output: its records are lost.
void open_app_log(Logger& log, const std::string& path = std::string(app_log_file));

// Changes into the directory of the program's own file, where the scripts, the log, the icon
// and "userid_file" live. When the path is unavailable, "get executable file failed : <error>"
// goes to standard output and the directory stays; a failure to change it is ignored.
void enter_program_directory();

}  // namespace zelvan::app
