/*
 * Each kind of push is a plain struct with its own JSON description, and Event holds exactly one
 * of them, so a sender wraps a struct and a reader asks which alternative it holds. A kind appears
 * in five places: its struct, EventVariant, the alias inside Event, its record description and the
 * name list of the tagged union at the end. The variant and that name list are matched by position
 * and must keep the same order: BotDeleted is the third alternative and "bot_deleted" the third
 * name.
 */
#pragma once
// What the daemon pushes to subscribed clients: one alternative per kind of event, in the
// protocol's order; every field is required. Included through orbrand_ipc/protocol.hpp only.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/browser.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/connection.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/routine.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_ipc {
namespace event {

struct Packs {
  std::vector<orbrand_ipc::pack::PackInfo> packs;
  friend bool operator==(const Packs&, const Packs&) = default;
};
struct Bot {
  // The full qualification is needed here: inside this struct a bare Bot names the struct itself,
  // which is still incomplete and cannot be its own member. The same holds for the other events
  // named after the record they carry, such as Action, Routine and Case.
  orbrand_ipc::Bot bot;
  friend bool operator==(const Bot&, const Bot&) = default;
};
struct BotDeleted {
  std::string bot;
  friend bool operator==(const BotDeleted&, const BotDeleted&) = default;
};
// An item added to the bot's thread, or one replaced in place.
struct Item {
  std::string bot;
  tavik_core::model::TranscriptItem item;
  friend bool operator==(const Item&, const Item&) = default;
};
// A piece of the answer the bot's agent is writing now; not stored.
struct Delta {
  std::string bot;
  std::string text;
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct Action {
  orbrand_ipc::Action action;
  friend bool operator==(const Action&, const Action&) = default;
};
struct Routine {
  orbrand_ipc::Routine routine;
  friend bool operator==(const Routine&, const Routine&) = default;
};
// The routine's id, then its bot's.
struct RoutineDeleted {
  // Both members are strings, so swapping them in a positional initializer still compiles. The
  // routine's id comes first here, whereas the other events with a separate bot id start with that
  // id.
  std::string id;
  std::string bot;
  friend bool operator==(const RoutineDeleted&, const RoutineDeleted&) = default;
};
// One picture of the page in the bot's browser: a JPEG in standard padded base64, and the
// page's size as the browser reported it (1280 by 800 when it did not).
struct Frame {
  std::string bot;
  // Base64 makes four characters of every three bytes, so a 300,000-byte picture travels as
  // 400,000 characters.
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};
struct Browser {
  std::string bot;
  orbrand_ipc::BrowserState state;
  friend bool operator==(const Browser&, const Browser&) = default;
};
struct Agents {
  std::vector<orbrand_ipc::AgentInfo> agents;
  friend bool operator==(const Agents&, const Agents&) = default;
};
struct Memories {
  // Each Memory names its bot too, but an empty list would not say whose it is; this id does.
  // Skills and Connections repeat the bot's id for the same reason.
  std::string bot;
  std::vector<orbrand_ipc::Memory> memories;
  friend bool operator==(const Memories&, const Memories&) = default;
};
// Carries the case without its entries: the record holds only their number, so a client that shows
// the entries themselves needs a CaseDetail.
struct Case {
  orbrand_ipc::Case case_;
  friend bool operator==(const Case&, const Case&) = default;
};
struct Phones {
  std::vector<orbrand_ipc::PhoneInfo> phones;
  friend bool operator==(const Phones&, const Phones&) = default;
};
struct Skills {
  std::string bot;
  std::vector<orbrand_ipc::Skill> skills;
  friend bool operator==(const Skills&, const Skills&) = default;
};
struct Connections {
  std::string bot;
  std::vector<orbrand_ipc::Connection> connections;
  friend bool operator==(const Connections&, const Connections&) = default;
};

}  // namespace event

using EventVariant = std::variant<
    event::Packs,
    event::Bot,
    event::BotDeleted,
    event::Item,
    event::Delta,
    event::Action,
    event::Routine,
    event::RoutineDeleted,
    event::Frame,
    event::Browser,
    event::Agents,
    event::Memories,
    event::Case,
    event::Phones,
    event::Skills,
    event::Connections>;

// Derives from the variant so that an alternative converts straight into an Event and can be
// assigned to one. The inherited constructors do not include the default, copy and move ones,
// which are therefore declared separately below.
struct Event : EventVariant {
  using EventVariant::EventVariant;
  using EventVariant::operator=;

  // Made, copied, moved and destroyed in protocol_events.cpp: every file holding
  // one would otherwise compile that code for all 16 kinds again.
  Event();
  Event(const Event&);
  // With a copy constructor declared, the compiler adds no move operations of its own; without
  // this line, moving an Event would quietly copy it, a Frame's whole picture included. Being
  // noexcept also lets a std::vector of events move its elements when it grows, where it would
  // otherwise copy them.
  Event(Event&&) noexcept;
  Event& operator=(const Event&);
  Event& operator=(Event&&) noexcept;
  ~Event();

  using Packs = event::Packs;
  using Bot = event::Bot;
  using BotDeleted = event::BotDeleted;
  using Item = event::Item;
  using Delta = event::Delta;
  using Action = event::Action;
  using Routine = event::Routine;
  using RoutineDeleted = event::RoutineDeleted;
  using Frame = event::Frame;
  using Browser = event::Browser;
  using Agents = event::Agents;
  using Memories = event::Memories;
  using Case = event::Case;
  using Phones = event::Phones;
  using Skills = event::Skills;
  using Connections = event::Connections;

  // The kind's wire name, such as "delta".
  std::string_view name() const noexcept;

  // Compares through the variant base: events of different kinds are unequal whatever they
  // contain, and those of the same kind are compared member by member.
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace orbrand_ipc

// These specializations stand outside orbrand_ipc because that namespace does not enclose
// base::json. They come before the union's description, since a specialization must be declared
// before anything uses it. A record's fields share one object with the tag and the envelope, so no
// field here may be called "event" or "kind".
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Packs> = base::json::record(
    "Packs",
    base::json::field("packs", &orbrand_ipc::event::Packs::packs));
// In this event "bot" holds the whole bot as an object; in the others that have a "bot" field it
// is an id string, as in "event":"bot_deleted","bot":"b1".
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Bot> = base::json::record(
    "Bot",
    base::json::field("bot", &orbrand_ipc::event::Bot::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::BotDeleted> = base::json::record(
    "BotDeleted",
    base::json::field("bot", &orbrand_ipc::event::BotDeleted::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Item> = base::json::record(
    "Item",
    base::json::field("bot", &orbrand_ipc::event::Item::bot),
    base::json::field("item", &orbrand_ipc::event::Item::item));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Delta> = base::json::record(
    "Delta",
    base::json::field("bot", &orbrand_ipc::event::Delta::bot),
    base::json::field("text", &orbrand_ipc::event::Delta::text));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Action> = base::json::record(
    "Action",
    base::json::field("action", &orbrand_ipc::event::Action::action));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Routine> = base::json::record(
    "Routine",
    base::json::field("routine", &orbrand_ipc::event::Routine::routine));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::RoutineDeleted> = base::json::record(
    "RoutineDeleted",
    base::json::field("id", &orbrand_ipc::event::RoutineDeleted::id),
    base::json::field("bot", &orbrand_ipc::event::RoutineDeleted::bot));
// The zeros in the struct are only starting values for code that builds a Frame: width and height
// are not marked default_when_missing, so leaving them out of a message does not mean 0.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Frame> = base::json::record(
    "Frame",
    base::json::field("bot", &orbrand_ipc::event::Frame::bot),
    base::json::field("jpeg", &orbrand_ipc::event::Frame::jpeg),
    base::json::field("width", &orbrand_ipc::event::Frame::width),
    base::json::field("height", &orbrand_ipc::event::Frame::height));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Browser> = base::json::record(
    "Browser",
    base::json::field("bot", &orbrand_ipc::event::Browser::bot),
    base::json::field("state", &orbrand_ipc::event::Browser::state));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Agents> = base::json::record(
    "Agents",
    base::json::field("agents", &orbrand_ipc::event::Agents::agents));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Memories> = base::json::record(
    "Memories",
    base::json::field("bot", &orbrand_ipc::event::Memories::bot),
    base::json::field("memories", &orbrand_ipc::event::Memories::memories));
// The member is case_ because case is a C++ keyword; the wire name has no underscore.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Case> = base::json::record(
    "Case",
    base::json::field("case", &orbrand_ipc::event::Case::case_));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Phones> = base::json::record(
    "Phones",
    base::json::field("phones", &orbrand_ipc::event::Phones::phones));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Skills> = base::json::record(
    "Skills",
    base::json::field("bot", &orbrand_ipc::event::Skills::bot),
    base::json::field("skills", &orbrand_ipc::event::Skills::skills));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::event::Connections> = base::json::record(
    "Connections",
    base::json::field("bot", &orbrand_ipc::event::Connections::bot),
    base::json::field("connections", &orbrand_ipc::event::Connections::connections));

// Tagged by `event`, beside the envelope's `kind` in the same object.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::Event> = base::json::tagged_union<orbrand_ipc::Event>(
    "Event", "event",
    "packs", "bot", "bot_deleted", "item", "delta", "action", "routine", "routine_deleted", "frame", "browser",
    "agents", "memories", "case", "phones", "skills", "connections");
