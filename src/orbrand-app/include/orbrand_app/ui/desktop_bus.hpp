#pragma once
// The desktop on the session bus: the file manager's FileManager1 interface shows a revealed
// item.

#include <string>

#include "base/result.hpp"

namespace orbrand::desktop {

// Asks the file manager to show one item, given as a file URI; waits at most 5 s for its answer.
base::Result<void> show_item(const std::string& uri);

}  // namespace orbrand::desktop
