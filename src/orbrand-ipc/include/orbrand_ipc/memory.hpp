#pragma once
// What a bot keeps: facts (memories) and procedures the user showed it (skills). Both reach the
// bot in its instructions.

#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"

namespace orbrand_ipc {

struct Memory {
  std::string id;
  std::string bot;
  std::string text;        // trimmed, 1 to 2000 characters
  std::string written_by;  // "user" or "bot"; a user's memory stays "user" when the bot changes it
  bool after_outside_text = false;  // written after reading outside text: held until the user accepts it
  base::Instant updated_at;

  friend bool operator==(const Memory&, const Memory&) = default;
};

struct Skill {
  std::string id;
  std::string bot;
  std::string name;      // a new skill of the same name replaces the old one
  std::string steps;     // one step a line, in the user's order
  std::string check;     // how to tell that it worked; may be ""
  std::string boundary;  // where to stop and ask the user; may be ""
  std::string on_failure;  // what to do if a step fails; may be ""
  base::Instant updated_at;

  friend bool operator==(const Skill&, const Skill&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Memory> = base::json::record(
    "Memory",
    base::json::field("id", &orbrand_ipc::Memory::id),
    base::json::field("bot", &orbrand_ipc::Memory::bot),
    base::json::field("text", &orbrand_ipc::Memory::text),
    base::json::field("written_by", &orbrand_ipc::Memory::written_by),
    base::json::field("after_outside_text", &orbrand_ipc::Memory::after_outside_text),
    base::json::field("updated_at", &orbrand_ipc::Memory::updated_at));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Skill> = base::json::record(
    "Skill",
    base::json::field("id", &orbrand_ipc::Skill::id),
    base::json::field("bot", &orbrand_ipc::Skill::bot),
    base::json::field("name", &orbrand_ipc::Skill::name),
    base::json::field("steps", &orbrand_ipc::Skill::steps),
    base::json::field("check", &orbrand_ipc::Skill::check, base::json::default_when_missing),
    base::json::field("boundary", &orbrand_ipc::Skill::boundary, base::json::default_when_missing),
    base::json::field("on_failure", &orbrand_ipc::Skill::on_failure, base::json::default_when_missing),
    base::json::field("updated_at", &orbrand_ipc::Skill::updated_at));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Memory);
BASE_JSON_EXTERN(orbrand_ipc::Skill);
