// The requests' half of the wire model, reading: the client's line as the daemon takes it.

#include <optional>
#include <string>
#include <string_view>

#include "protocol_parts.hpp"

namespace orbrand_ipc {
namespace {

using base::json::Held;
using detail::line_options;
using detail::member_options;

// Finds the three members in one pass and reads their values only afterwards, so their order in
// the line does not matter: the method has to be known before the params can be read.
base::Result<ClientMessage> read_client(std::string_view line) {
  const Held held = TRY(Held::parse(line, line_options));
  if (!held.is_object(Held::root)) return held.invalid_type(Held::root, "struct ClientMessage");
  std::optional<Held::Part> id;
  std::optional<Held::Part> method;
  std::optional<Held::Part> params;
  for (const auto& member : held.members(Held::root)) {
    std::optional<Held::Part>* slot = member.name == "id"       ? &id
                                      : member.name == "method" ? &method
                                      : member.name == "params" ? &params
                                                                : nullptr;
    if (slot == nullptr) continue;  // other keys are skipped, however often they come
    // Parsing with line_options keeps repeated names, which is what lets a second one be seen
    // here: {"id":1,"id":2} fails instead of one value winning silently.
    if (slot->has_value()) return held.duplicate_field(member.name, member.value);
    *slot = member.value;
  }
  // An empty object is reported as lacking its id, since that is checked first. Absent params are
  // no error here; read_tagged gets the empty optional.
  if (!id) return held.missing_field("id", Held::root);
  if (!method) return held.missing_field("method", Held::root);
  ClientMessage message;
  message.id = TRY(held.read<std::uint64_t>(*id, member_options));
  message.request = TRY(held.read_tagged<Request>(*method, params, Held::root, member_options));
  return message;
}

}  // namespace

base::Result<ClientMessage> read_client_message(std::string_view line) {
  auto message = read_client(line);
  // Callers get a new error whose message is the log text of the reader's own.
  if (!message.ok()) return base::fail(message.error().to_log_string());
  return message;
}

}  // namespace orbrand_ipc
