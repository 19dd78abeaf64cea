// The envelope of the daemon's lines: a reply or an event, told apart by "kind". What each
// carries is read and written beside its own types (protocol_replies.cpp, protocol_events.cpp).

#include "orbrand_ipc/protocol.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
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

// What a bot takes in a line at most, about: escaped text is at most twice its size but for
// control characters, and a bot beyond its room only makes the line grow as any other.
std::size_t room_for(const Bot& bot) {
  const std::size_t line = bot.last_line ? bot.last_line->size() : 0;
  return 2 * (bot.id.size() + bot.name.size() + bot.role.size() + bot.instructions.size() + line) + bot_members;
}

// Room for the line of a reply that carries a list of bots, tens of MB with long instructions.
// Grown by doubling it would be copied at each step and twice its size written to fresh pages; a
// large block comes straight from the system, so the room past what is written is never touched.
std::size_t room_for(const ServerMessage& message) {
  const auto* reply = std::get_if<Reply>(&message);
  const auto* bots = reply && reply->result ? std::get_if<response::Bots>(&*reply->result) : nullptr;
  if (!bots) return first_buffer;
  std::size_t room = first_buffer;
  for (const Bot& bot : bots->data) room += room_for(bot);
  return room;
}

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t huge_page = 2 * MiB;
// MADV_COLLAPSE, which the C library's headers do not name yet; a kernel without it refuses it.
constexpr int madvise_collapse = 25;

// An empty line with room for at least `bytes`. A room of many MB is fresh memory, and on a
// virtual machine faulting it in by small pages costs more than writing the line, so it is
// faulted in by huge pages where the system gives them on request. A block whose mapping is whole
// huge pages is placed on their boundary by the system: the room is made the size of such a
// block, less what the allocator keeps in front of it, so that none of it is left to small pages.
// The block goes back to the system whole when the line is freed, its huge pages with it.
std::string line_with_room(std::size_t bytes) {
  constexpr std::size_t allocator_share = 64;
  if (bytes >= 2 * huge_page) bytes = (bytes + allocator_share + huge_page - 1) / huge_page * huge_page - allocator_share;
  std::string line;
  line.reserve(bytes);
  if (line.capacity() < 2 * huge_page) return line;
  // The allocator's few bytes in front of a block placed on a boundary lie in the same huge page.
  const auto begin = reinterpret_cast<std::uintptr_t>(line.data());
  const std::uintptr_t from = begin % huge_page <= allocator_share ? begin / huge_page * huge_page
                                                                   : (begin + huge_page - 1) / huge_page * huge_page;
  const std::uintptr_t to = (begin + line.capacity()) / huge_page * huge_page;
  if (from >= to) return line;
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  // The allocator has written its bytes in the first huge page already, as one small page, and a
  // huge page is faulted in only where none is yet: that one is made a huge page at once.
  if (from < begin) ::madvise(reinterpret_cast<void*>(from), huge_page, madvise_collapse);
  return line;
}

// A bots reply line without the list's end, and that end.
constexpr std::string_view bots_end = "]}}\n";

}  // namespace

std::string write_server_message(const ServerMessage& message) {
  std::string out = line_with_room(room_for(message));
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

BotsReplyLine::BotsReplyLine(std::uint64_t id)
    : line_(write_server_message(Reply{id, Response(response::Bots{}), std::nullopt})) {
  line_.resize(line_.size() - bots_end.size());
}

void BotsReplyLine::add(const Bot& bot) {
  const std::size_t room = room_for(bot) + bots_end.size();
  if (line_.capacity() - line_.size() < room) {
    std::string larger = line_with_room(std::max(2 * line_.capacity(), line_.size() + room));
    larger += line_;
    line_ = std::move(larger);
  }
  if (!empty_) line_ += ',';
  empty_ = false;
  base::json::write_to(line_, bot);
}

std::string BotsReplyLine::take_part(std::string room) {
  room.clear();
  if (room.capacity() < line_.capacity()) room = line_with_room(line_.capacity());
  room.swap(line_);
  return room;
}

std::string BotsReplyLine::finish() && {
  line_ += bots_end;
  return std::move(line_);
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
