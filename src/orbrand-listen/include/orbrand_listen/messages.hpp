#pragma once
// The helper's error lines, the texts the app shows as they stand.

#include <string>
#include <string_view>

namespace orbrand_listen::messages {

std::string does_not_know(std::string_view locale);
std::string recognition_could_not_start(std::string_view description);
std::string recognition_failed(std::string_view description);
inline constexpr std::string_view no_microphone =
    "there is no microphone: plug one in, or choose one in System Settings → Sound → Input";
std::string microphone_could_not_start(std::string_view description);

}  // namespace orbrand_listen::messages
