#pragma once
// What a URL handed to the app asks for.

#include <string_view>

namespace orbrand {

// True for "orbrand://queue" exactly, after every trailing "/" is removed: that URL opens the
// approval queue; every other URL only brings the main window forward.
bool queue_requested(std::string_view url) noexcept;

}  // namespace orbrand
