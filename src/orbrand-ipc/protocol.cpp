// The two envelopes around requests, replies and events; what they carry is described beside
// its own types.

#include "orbrand_ipc/protocol.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_held.hpp"
#include "base/json_inspect.hpp"
#include "base/utf8.hpp"

namespace orbrand_ipc {
namespace {

using base::json::Held;

// Members read after the envelope: as parts of an already parsed value, without positions.
constexpr base::json::ReadOptions member_options{.null_wording = base::json::NullWording::automatic,
                                                 .as_held_value = true};

// A line may name a member twice; the readers refuse a known one and skip an unknown one.
constexpr base::json::ParseOptions line_options{.keep_duplicates = true};

constexpr std::array<std::string_view, 2> server_kinds = {"reply", "event"};

// Most lines are small; a line is built in one buffer and written with one write.
constexpr std::size_t first_buffer = 128;

base::Error unwritable() { return base::fail("protocol types serialize"); }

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
    if (slot->has_value()) return held.duplicate_field(member.name, member.value);
    *slot = member.value;
  }
  if (!id) return held.missing_field("id", Held::root);
  if (!method) return held.missing_field("method", Held::root);
  ClientMessage message;
  message.id = TRY(held.read<std::uint64_t>(*id, member_options));
  message.request = TRY(held.read_tagged<Request>(*method, params, Held::root, member_options));
  return message;
}

}  // namespace

std::string_view Request::method() const noexcept { return base::json::describe<Request>.tag_of(*this); }
std::string_view Response::type() const noexcept { return base::json::describe<Response>.tag_of(*this); }
std::string_view Event::name() const noexcept { return base::json::describe<Event>.tag_of(*this); }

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

base::Result<ClientMessage> read_client_message(std::string_view line) {
  auto message = read_client(line);
  if (!message.ok()) return base::fail(message.error().to_log_string());
  return message;
}

std::string write_server_message(const ServerMessage& message) {
  std::string out;
  out.reserve(first_buffer);
  if (const auto* reply = std::get_if<Reply>(&message)) {
    out += "{\"kind\":\"reply\"";
    base::json::describe<Reply>.write_members(out, *reply, false);
  } else {
    out += "{\"kind\":\"event\"";
    base::json::describe<Event>.write_members(out, std::get<Event>(message), false);
  }
  out += "}\n";
  return out;
}

std::shared_ptr<const std::string> write_event(const Event& event) {
  return std::make_shared<const std::string>(write_server_message(ServerMessage(event)));
}

base::Result<ServerMessage> read_server_message(std::string_view line) {
  const Held held = TRY(Held::parse(line, line_options));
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
  if (*name == "reply") {
    // Replies name null "unit value", events "null": each as its readers always have.
    auto reply = TRY(held.read<Reply>(Held::root, {.null_wording = base::json::NullWording::unit_value,
                                                   .as_held_value = true}));
    return ServerMessage(std::move(reply));
  }
  if (*name == "event") {
    auto event = TRY(held.read<Event>(Held::root, {.null_wording = base::json::NullWording::null,
                                                   .as_held_value = true}));
    return ServerMessage(std::move(event));
  }
  return held.unknown_variant(*kind, *name, server_kinds);
}

}  // namespace orbrand_ipc
