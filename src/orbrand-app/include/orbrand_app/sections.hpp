#pragma once
// The memory, skills and phone sections of a bot's settings page without any drawing: their
// texts, rows and button ids, worked out from the main view's lists so the page only lays them
// out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_app/bot_settings.hpp"
#include "orbrand_app/qr.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand::settings {

struct MemoryRow {
  std::string id;
  std::string text;
  std::optional<std::string> held_back;  // in the warning colour
  std::optional<Button> accept;          // "accept-<id>", only for a held-back memory
  Button forget;                         // "forget-<id>"
};

struct MemorySection {
  std::string title;
  std::optional<std::string> empty;
  std::vector<MemoryRow> rows;
  Button add;  // "memory-add", beside the form's memory input
};

MemorySection memory_section(const std::vector<orbrand_ipc::Memory>& memories, orbrand_i18n::Lang lang);

struct SkillRow {
  std::string id;
  std::string name;
  std::string steps;  // "{count} steps", muted
  Button test;        // "skill-test-<id>"
  std::string test_hint;
  Button remove;      // "skill-delete-<id>"
};

struct SkillsSection {
  std::string title;
  std::optional<std::string> empty;
  std::vector<SkillRow> rows;
  std::optional<std::string> notice;  // the last skill test's error, in the danger colour
};

// The lines of `steps` split at line feeds that hold more than white space.
std::size_t step_count(std::string_view steps);

SkillsSection skills_section(const std::vector<orbrand_ipc::Skill>& skills, const std::optional<std::string>& notice,
                             orbrand_i18n::Lang lang);

struct PhoneRow {
  std::string id;
  std::string name;
  std::string paired;  // "paired %d.%m.%Y", local
  Button remove;       // "remove-phone-<id>"
};

struct Pairing {
  std::string url;
  std::optional<QrImage> code;  // none when the link is too long for any code
  std::string scan;
  std::string until;  // "The code holds until %H:%M.", local
};

struct PhoneSection {
  std::string title;
  std::string state;  // "Off" or "On: subscribe to …"
  Button toggle;      // "ntfy-on" or "ntfy-off"
  std::string blurb;
  // Only while notifications are on: the signed-decisions block.
  bool signed_block = false;
  std::string signed_title;
  Button pair;  // "pair-phone"
  std::string signed_text;
  std::vector<PhoneRow> phones;
  std::optional<Pairing> pairing;
  std::string chat_title;
  std::string chat_blurb;
  bool chat = false;  // the "phone-chat" switch
};

PhoneSection phone_section(const view::State& state, orbrand_i18n::Lang lang);

}  // namespace orbrand::settings
