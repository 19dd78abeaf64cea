#pragma once
// The newer release that an update check found during this run of the app, or nothing. The
// update check sets it and redraws the windows; the main window's sidebar and palette read its
// version. Only the UI thread reads or writes it.

#include <optional>
#include <string>

namespace orbrand {

struct AvailableRelease {
  std::string version;
};

inline std::optional<AvailableRelease> UpdateAvailable;

}  // namespace orbrand
