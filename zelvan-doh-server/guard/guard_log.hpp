#pragma once
// The guard's own log: one line per message on standard error, after the local date and time.

#include <functional>
#include <string_view>

namespace zelvan::guard {

using GuardLog = std::function<void(std::string_view line)>;

// Writes "YYYY/MM/DD hh:mm:ss line\n" to standard error in one write.
void stderr_log(std::string_view line);

}  // namespace zelvan::guard
