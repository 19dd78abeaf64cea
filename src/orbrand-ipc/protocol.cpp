// The envelope of the daemon's lines: a reply or an event, told apart by "kind". What each
// carries is read and written beside its own types (protocol_replies.cpp, protocol_events.cpp).

#include "orbrand_ipc/protocol.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol_parts.hpp"

namespace orbrand_ipc {
namespace {

using base::json::Held;

constexpr std::array<std::string_view, 2> server_kinds = {"reply", "event"};

// Most lines are small; a line is built in one buffer and written with one write.
constexpr std::size_t first_buffer = 128;

// What a bot's members besides its texts take at most, about: its policy, figures and times.
constexpr std::size_t bot_members = 4096;

// Room for the line of a reply that carries a list of bots, tens of MB with long instructions.
// Grown by doubling it would be copied at each step and twice its size written to fresh pages; a
// large block comes straight from the system, so the room past what is written is never touched.
// Escaped text is at most twice its size but for control characters: a line beyond the room still
// grows as any other.
std::size_t room_for(const ServerMessage& message) {
  const auto* reply = std::get_if<Reply>(&message);
  const auto* bots = reply && reply->result ? std::get_if<response::Bots>(&*reply->result) : nullptr;
  if (!bots) return first_buffer;
  std::size_t room = first_buffer;
  for (const Bot& bot : bots->data) {
    const std::size_t line = bot.last_line ? bot.last_line->size() : 0;
    room += 2 * (bot.id.size() + bot.name.size() + bot.role.size() + bot.instructions.size() + line) + bot_members;
  }
  return room;
}

}  // namespace

std::string write_server_message(const ServerMessage& message) {
  std::string out;
  out.reserve(room_for(message));
  if (const auto* reply = std::get_if<Reply>(&message)) {
    out += "{\"kind\":\"reply\"";
    detail::write_reply_members(out, *reply);
  } else {
    out += "{\"kind\":\"event\"";
    detail::write_event_members(out, std::get<Event>(message));
  }
  out += "}\n";
  return out;
}

base::Result<ServerMessage> read_server_message(std::string_view line) {
  const Held held = TRY(Held::parse(line, detail::line_options));
  if (!held.is_object(Held::root)) return held.invalid_type(Held::root, "internally tagged enum ServerMessage");
  std::optional<Held::Part> kind;
  for (const auto& member : held.members(Held::root)) {
    if (member.name != "kind") continue;
    if (kind) return held.duplicate_field("kind", member.value);
    kind = member.value;
  }
  if (!kind) return held.missing_field("kind", Held::root);
  const std::optional<std::string_view> name = held.string(*kind);
  if (!name) return held.invalid_type(*kind, "variant identifier");
  if (*name == "reply") return detail::read_reply(held);
  if (*name == "event") return detail::read_event(held);
  return held.unknown_variant(*kind, *name, server_kinds);
}

}  // namespace orbrand_ipc
