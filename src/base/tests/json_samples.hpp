/*
 * Supplies the JSON tests with plain structs and the describe constants that map them to JSON. A
 * record's constant lists member pointers with wire names; that one list drives reading and
 * writing, fixes the order of the written members and gives the positions for the array form. The
 * rule attached to a field decides what happens when it is missing from the text or empty in the
 * struct. The expected texts and error columns in the tests follow these lists, so a changed name,
 * order or rule changes them too.
 */
#pragma once
// Small records shaped like the system's own, for the toolkit's tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace samples {

// Wire names are matched to enumerators by position, so a new Agent needs its name at the same
// place in the describe list.
enum class Agent { tavik, claude, grok };

// A scalar with a text form: "T" and whole seconds.
struct Stamp {
  std::int64_t seconds = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
inline std::string stamp_text(const Stamp& s) { return "T" + std::to_string(s.seconds); }
// Takes T followed by one or more digits and nothing else: T42 gives 42, while T alone is too
// short and T-5 fails at the minus sign. The size is tested first, so text[0] exists. The failure
// text becomes the reader's message as it stands, with the position added when reading from text.
inline base::Result<Stamp> parse_stamp(std::string_view text) {
  if (text.size() < 2 || text[0] != 'T' || text.find_first_not_of("0123456789", 1) != std::string_view::npos) {
    return base::fail("input contains invalid characters");
  }
  return Stamp{std::stoll(std::string(text.substr(1)))};
}

struct Flag {
  std::string kind{};
  std::string value{};
  std::string detail{};
  std::optional<std::string> previous{};
  friend bool operator==(const Flag&, const Flag&) = default;
};

// Only title has to be in the text; the other fields read as empty when missing.
struct Proposal {
  std::string title{};
  std::vector<std::string> recipients{};
  std::optional<std::string> subject{};
  std::string body{};
  std::vector<std::string> attachments{};
  std::vector<Flag> flags{};
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct Bot {
  std::string id{};
  std::string name{};
  // Starts as tavik in C++ only; the description gives no default, so text without agent is
  // refused.
  Agent agent = Agent::tavik;
  std::optional<std::string> model{};
  std::uint8_t color = 0;
  std::uint32_t pending = 0;
  std::optional<std::uint64_t> budget{};
  double spent = 0;
  // The same default stands in the description as default_to(true); the two have to agree for a
  // Bot read from minimal text to equal a default-built one.
  bool redact_ids = true;
  std::optional<Stamp> started{};
  friend bool operator==(const Bot&, const Bot&) = default;
};

// Plain fields are null when unchanged; a clearable one is left out when unchanged, null to clear.
struct Patch {
  std::optional<std::string> name{};
  // The outer optional tells whether the member was there, the inner one whether it held a value.
  // A missing member leaves the outer empty, null gives a filled outer around an empty inner, and
  // "m" fills both.
  std::optional<std::optional<std::string>> model{};
  std::optional<bool> rehearsal{};
  friend bool operator==(const Patch&, const Patch&) = default;
};

// It has no fields and no description of its own; Trigger writes it as the tag alone. Being the
// first alternative, it is also what a default-built Trigger holds.
struct Message {
  friend bool operator==(const Message&, const Message&) = default;
};
struct Routine {
  std::string name{};
  std::string prompt{};
  friend bool operator==(const Routine&, const Routine&) = default;
};
struct Vendra {
  std::optional<std::string> task{};
  friend bool operator==(const Vendra&, const Vendra&) = default;
};
struct Other {
  std::string trigger{};
  friend bool operator==(const Other&, const Other&) = default;
};
using Trigger = std::variant<Message, Routine, Vendra, Other>;

struct Watch {
  bool on = false;
  friend bool operator==(const Watch&, const Watch&) = default;
};
// kind is an ordinary member here, so the Command union has to use another name for its tag.
struct Mouse {
  std::string kind{};
  double x = 0;
  double y = 0;
  std::string button{};
  std::uint32_t clicks = 0;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
struct Back {
  friend bool operator==(const Back&, const Back&) = default;
};
// A union type of its own, derived from the variant.
struct Command : std::variant<Watch, Mouse, Back> {
  using variant::variant;
};

struct Action {
  std::string id{};
  std::optional<std::string> run{};
  // Null is a valid payload, but the member itself has to be present in the text.
  base::json::Value payload{};
  Proposal proposal{};
  Trigger trigger{};
  std::optional<Agent> decided_via{};
  friend bool operator==(const Action&, const Action&) = default;
};

// Every other member type the toolkit takes.
struct Numbers {
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
  std::map<std::string, std::int32_t> counts{};
  std::vector<std::optional<std::int32_t>> holes{};
  std::optional<base::json::Value> extra{};
  friend bool operator==(const Numbers&, const Numbers&) = default;
};

// Defaults other than the type's empty value.
struct Defaults {
  // These initial values differ from the reader's: Defaults{} holds tavik and an empty label,
  // while reading {} gives grok and "none".
  Agent agent = Agent::tavik;
  std::string label{};
  std::vector<std::string> sites{};
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

}  // namespace samples

template <>
inline constexpr auto base::json::describe<samples::Agent> =
    base::json::enumeration<samples::Agent>("tavik", "claude", "grok");

template <>
inline constexpr auto base::json::describe<samples::Stamp> = base::json::text_scalar<samples::Stamp>(
    "a stamp", [](const samples::Stamp& s) { return samples::stamp_text(s); }, &samples::parse_stamp);

// kind and value carry no rule and have to be in the text. detail is written even when empty,
// while previous disappears when absent.
template <>
inline constexpr auto base::json::describe<samples::Flag> = base::json::record(
    "Flag",
    base::json::field("kind", &samples::Flag::kind),
    base::json::field("value", &samples::Flag::value),
    base::json::field("detail", &samples::Flag::detail, base::json::default_when_missing),
    base::json::field("previous", &samples::Flag::previous, base::json::omit_when_absent));

// Two rules for empty lists: recipients is written as [], attachments and flags are left out. All
// three read as empty when missing.
template <>
inline constexpr auto base::json::describe<samples::Proposal> = base::json::record(
    "Proposal",
    base::json::field("title", &samples::Proposal::title),
    base::json::field("recipients", &samples::Proposal::recipients, base::json::default_when_missing),
    base::json::field("subject", &samples::Proposal::subject, base::json::null_when_absent),
    base::json::field("body", &samples::Proposal::body, base::json::default_when_missing),
    base::json::field("attachments", &samples::Proposal::attachments, base::json::omit_when_empty),
    base::json::field("flags", &samples::Proposal::flags, base::json::omit_when_empty));

// An array has to reach color, the fifth field. ["i","n","grok",null,4] is accepted, so model
// needs a null to hold its place, and four elements are refused.
template <>
inline constexpr auto base::json::describe<samples::Bot> = base::json::record(
    "Bot",
    base::json::field("id", &samples::Bot::id),
    base::json::field("name", &samples::Bot::name),
    base::json::field("agent", &samples::Bot::agent),
    base::json::field("model", &samples::Bot::model),
    base::json::field("color", &samples::Bot::color),
    base::json::field("pending", &samples::Bot::pending, base::json::default_when_missing),
    base::json::field("budget", &samples::Bot::budget),
    base::json::field("spent", &samples::Bot::spent, base::json::default_when_missing),
    base::json::field("redact_ids", &samples::Bot::redact_ids, base::json::default_to(true)),
    base::json::field("started", &samples::Bot::started, base::json::omit_when_absent))
    .array_minimum(5);

template <>
inline constexpr auto base::json::describe<samples::Patch> = base::json::record(
    "Patch",
    base::json::field("name", &samples::Patch::name),
    base::json::field("model", &samples::Patch::model, base::json::omit_when_absent),
    base::json::field("rehearsal", &samples::Patch::rehearsal));

template <>
inline constexpr auto base::json::describe<samples::Routine> = base::json::record(
    "Routine", base::json::field("name", &samples::Routine::name), base::json::field("prompt", &samples::Routine::prompt));
template <>
inline constexpr auto base::json::describe<samples::Vendra> =
    base::json::record("Vendra", base::json::field("task", &samples::Vendra::task));
template <>
inline constexpr auto base::json::describe<samples::Other> =
    base::json::record("Other", base::json::field("trigger", &samples::Other::trigger));
// The names follow the order of the variant's alternatives. accepts_position lets an integer
// choose one too, counting from 0, so 1 means Routine; this holds for parsed values, not for text.
template <>
inline constexpr auto base::json::describe<samples::Trigger> =
    base::json::tagged_union<samples::Trigger>("Trigger", "kind", "message", "routine", "vendra", "other")
        .accepts_position();

template <>
inline constexpr auto base::json::describe<samples::Watch> =
    base::json::record("Watch", base::json::field("on", &samples::Watch::on));
template <>
inline constexpr auto base::json::describe<samples::Mouse> = base::json::record(
    "Mouse",
    base::json::field("kind", &samples::Mouse::kind),
    base::json::field("x", &samples::Mouse::x),
    base::json::field("y", &samples::Mouse::y),
    base::json::field("button", &samples::Mouse::button, base::json::default_when_missing),
    base::json::field("clicks", &samples::Mouse::clicks, base::json::default_when_missing));
// With no member pointers to deduce it from, the record type has to be named.
template <>
inline constexpr auto base::json::describe<samples::Back> = base::json::record<samples::Back>("Back");
template <>
inline constexpr auto base::json::describe<samples::Command> =
    base::json::tagged_union<samples::Command>("BrowserCommand", "do", "watch", "mouse", "back");

template <>
inline constexpr auto base::json::describe<samples::Action> = base::json::record(
    "Action",
    base::json::field("id", &samples::Action::id),
    base::json::field("run", &samples::Action::run),
    base::json::field("payload", &samples::Action::payload),
    base::json::field("proposal", &samples::Action::proposal),
    base::json::field("trigger", &samples::Action::trigger),
    base::json::field("decided_via", &samples::Action::decided_via, base::json::omit_when_absent));

// With the array form off, [0,0,0,0,0,0,0] is refused although it has a value for each of the
// seven required fields.
template <>
inline constexpr auto base::json::describe<samples::Numbers> = base::json::record(
    "Numbers",
    base::json::field("i8", &samples::Numbers::i8),
    base::json::field("i16", &samples::Numbers::i16),
    base::json::field("i32", &samples::Numbers::i32),
    base::json::field("i64", &samples::Numbers::i64),
    base::json::field("u16", &samples::Numbers::u16),
    base::json::field("u64", &samples::Numbers::u64),
    base::json::field("f64", &samples::Numbers::f64),
    base::json::field("counts", &samples::Numbers::counts, base::json::omit_when_empty),
    base::json::field("holes", &samples::Numbers::holes, base::json::omit_when_empty),
    base::json::field("extra", &samples::Numbers::extra, base::json::omit_when_absent))
    .without_array_form();

// default_from takes a function that makes the value, default_to the value itself. Both apply to
// reading only and leave the struct's own initial values alone.
template <>
inline constexpr auto base::json::describe<samples::Defaults> = base::json::record(
    "Defaults",
    base::json::field("agent", &samples::Defaults::agent, base::json::default_to(samples::Agent::grok)),
    base::json::field("label", &samples::Defaults::label, base::json::default_from([] { return std::string("none"); })),
    base::json::field("sites", &samples::Defaults::sites, base::json::omit_when_empty));
