// The requests' half of the wire model, writing: the client's line. Reading is in
// protocol_request_reader.cpp and the operations' parameters in protocol_request_params.cpp, so
// the three build side by side.

#include <string>
#include <string_view>

#include "base/json_inspect.hpp"
#include "base/utf8.hpp"
#include "protocol_parts.hpp"

namespace orbrand_ipc {
namespace {

// Most lines are small; a line is built in one buffer and written with one write.
constexpr std::size_t first_buffer = 128;

base::Error unwritable() { return base::fail("protocol types serialize"); }

}  // namespace

std::string_view Request::method() const noexcept { return base::json::describe<Request>.tag_of(*this); }

base::Result<std::string> encode(const ClientMessage& message) {
  if (base::json::has_non_finite_number(message.request)) return unwritable();
  if (const auto* send = std::get_if<Request::Send>(&message.request)) {
    for (const auto& path : send->files) {
      if (!base::utf8::is_valid(path)) return unwritable();
    }
  }
  std::string out;
  out.reserve(first_buffer);
  out += "{\"id\":";
  base::json::write_to(out, message.id);
  base::json::describe<Request>.write_members(out, message.request, false);
  out += "}\n";
  return out;
}

}  // namespace orbrand_ipc
