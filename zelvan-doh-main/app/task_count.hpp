#pragma once
// A count of the tray program's own long-running tasks (the single-instance guard, the status
// task, the server task) for the status record: each holds a token while it runs.

#include <cstdint>

namespace zelvan::app {

// Tasks holding a token right now.
std::int64_t running_tasks() noexcept;

class TaskToken {
 public:
  TaskToken() noexcept;
  ~TaskToken();
  TaskToken(const TaskToken&) = delete;
  TaskToken& operator=(const TaskToken&) = delete;
};

}  // namespace zelvan::app
