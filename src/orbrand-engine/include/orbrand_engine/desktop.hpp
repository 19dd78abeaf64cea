#pragma once
// The user's desktop as the daemon reaches it: the clipboard (wl-copy under Wayland, else xclip
// under X) and the user's browser (xdg-open). Text goes to a program's standard input and an
// address is the opener's only argument, never part of a command line a shell reads.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace orbrand_engine::desktop {

// The programs used; tests put recorders in their place.
struct Programs {
  std::filesystem::path wl_copy = "/usr/bin/wl-copy";
  std::filesystem::path xclip = "/usr/bin/xclip";
  std::filesystem::path opener = "/usr/bin/xdg-open";
  // How long a program is waited for. Without a desktop, xdg-open can run the browser itself and
  // last as long as its window: one still running then counts as started, and is reaped by a
  // later call once it has ended.
  std::chrono::milliseconds wait{10'000};
};

// Puts the text on the clipboard of the graphical session: wl-copy when WAYLAND_DISPLAY is set,
// else xclip when DISPLAY is set. Fails only when no copier can be started ("no graphical
// session", or the system's reason); a write failure or the copier's exit status is not one.
base::Result<void> copy(const Programs& programs, std::string_view text);

// Runs the opener with the address and waits for it (at most `wait`): the error when it cannot
// be started, false when it ends unsuccessfully, true when it succeeds or is still running.
base::Result<bool> open(const Programs& programs, std::string_view address);

}  // namespace orbrand_engine::desktop
