#pragma once
// The app-wide UI actions by their registered names. A key binding names one; an element that
// handles it runs first, else the app-wide handler does.

#include <string_view>

namespace orbrand::view {

inline constexpr std::string_view Quit = "orbrand::Quit";
inline constexpr std::string_view NewBotAction = "orbrand::NewBotAction";
inline constexpr std::string_view OpenSettings = "orbrand::OpenSettings";
inline constexpr std::string_view OpenQueue = "orbrand::OpenQueue";
inline constexpr std::string_view FocusSearch = "orbrand::FocusSearch";
inline constexpr std::string_view TogglePalette = "orbrand::TogglePalette";
inline constexpr std::string_view ApproveFirst = "orbrand::ApproveFirst";
inline constexpr std::string_view OpenFolder = "orbrand::OpenFolder";
inline constexpr std::string_view RejectFirst = "orbrand::RejectFirst";

}  // namespace orbrand::view

namespace orbrand::settings_window {

inline constexpr std::string_view CloseSettings = "orbrand_settings::CloseSettings";

}  // namespace orbrand::settings_window
