#include "zelvan-doh-server/guard/guard_log.hpp"

#include "platform/service.hpp"

namespace zelvan::guard {

void stderr_log(std::string_view line) { platform::write_stamped_stderr_line(line); }

}  // namespace zelvan::guard
