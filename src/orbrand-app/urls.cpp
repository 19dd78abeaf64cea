/*
 * Recognises the link that asks for the queue, ignoring trailing slashes.
 */
#include "orbrand_app/urls.hpp"

namespace orbrand {

bool queue_requested(std::string_view url) noexcept {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url == "orbrand://queue";
}

}  // namespace orbrand
