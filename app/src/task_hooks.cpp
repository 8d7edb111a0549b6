#include "vumo/app/task_hooks.hpp"

namespace vumo::app {

// Each subject sets its hook here as it is built: mail, paid messages, endpoint records and
// name jobs are not in this program yet.
TaskHooks default_task_hooks() { return TaskHooks{}; }

}  // namespace vumo::app
