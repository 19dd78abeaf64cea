/*
 * Turns the app's data into plain descriptions of three settings sections: memories, skills and
 * the phone. Each builder takes the data and a language, looks its texts up by key and returns a
 * filled section by value, with no state kept between calls. A row's button ids are a fixed prefix
 * followed by the row's own id, so they tell both the action and the row it belongs to. Optional
 * fields are left unset where a section has nothing to show for them.
 */
#include "orbrand_app/sections.hpp"

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::settings {

namespace {

// Formats in the machine's local zone. The patterns passed in are fixed, so the order of day,
// month and year does not follow the language.
std::string local(std::string_view pattern, base::Instant at) {
  return base::format_time(pattern, base::local_zone().local_time(at.to_sys_seconds()));
}

}  // namespace

MemorySection memory_section(const std::vector<orbrand_ipc::Memory>& memories, orbrand_i18n::Lang lang) {
  const auto text = [lang](std::string_view key) { return orbrand_i18n::lookup(lang, key); };
  MemorySection section;
  section.title = text("app.memory.title");
  if (memories.empty()) section.empty = text("app.memory.empty");
  for (const auto& memory : memories) {
    MemoryRow row{.id = memory.id,
                  .text = memory.text,
                  .held_back = std::nullopt,
                  .accept = std::nullopt,
                  .forget = Button{.id = "forget-" + memory.id, .label = text("app.memory.delete")}};
    // The note and the accept button come as a pair, only for a memory with this flag; forgetting
    // is offered on every row.
    if (memory.after_outside_text) {
      row.held_back = text("app.memory.held_back");
      row.accept = Button{.id = "accept-" + memory.id, .label = text("app.memory.accept")};
    }
    section.rows.push_back(std::move(row));
  }
  section.add = Button{.id = "memory-add", .label = text("app.memory.add")};
  return section;
}

// Counts the lines that hold more than white space: "open\n\n  \nsave" gives 2, an empty text 0.
std::size_t step_count(std::string_view steps) {
  std::size_t count = 0;
  while (true) {
    const auto end = steps.find('\n');
    // Without a further line break `end` is npos, and substr then takes the whole rest, so a last
    // line without a break is counted too.
    if (!base::utf8::trim_white_space(steps.substr(0, end)).empty()) ++count;
    if (end == std::string_view::npos) return count;
    steps.remove_prefix(end + 1);
  }
}

SkillsSection skills_section(const std::vector<orbrand_ipc::Skill>& skills, const std::optional<std::string>& notice,
                             orbrand_i18n::Lang lang) {
  const auto text = [lang](std::string_view key) { return orbrand_i18n::lookup(lang, key); };
  SkillsSection section;
  section.title = text("app.skills.title");
  if (skills.empty()) section.empty = text("app.skills.empty");
  for (const auto& skill : skills) {
    section.rows.push_back(SkillRow{
        .id = skill.id,
        .name = skill.name,
        .steps = orbrand_i18n::format(lang, "app.skills.steps", {{"count", std::to_string(step_count(skill.steps))}}),
        .test = Button{.id = "skill-test-" + skill.id, .label = text("app.skills.test")},
        .test_hint = text("app.skills.test_hint"),
        .remove = Button{.id = "skill-delete-" + skill.id, .label = text("app.skills.delete")},
    });
  }
  section.notice = notice;
  return section;
}

PhoneSection phone_section(const view::State& state, orbrand_i18n::Lang lang) {
  const auto text = [lang](std::string_view key) { return orbrand_i18n::lookup(lang, key); };
  PhoneSection section;
  section.title = text("app.phone.title");
  section.blurb = text("app.phone.blurb");
  // Switched off, the section ends here: phones and a pairing still in the state are not shown,
  // and the chat fields keep their defaults.
  if (!state.ntfy) {
    section.state = text("app.common.off");
    section.toggle = Button{.id = "ntfy-on", .label = text("app.phone.turn_on")};
    return section;
  }
  section.state = orbrand_i18n::format(lang, "app.phone.on", {{"server", state.ntfy->first}, {"topic", state.ntfy->second}});
  section.toggle = Button{.id = "ntfy-off", .label = text("app.phone.turn_off")};
  section.signed_block = true;
  section.signed_title = text("app.phone.signed_title");
  // One phone is enough to change both the button, to pairing another, and the text about signing.
  const bool paired = !state.phones.empty();
  section.pair = Button{.id = "pair-phone", .label = text(paired ? "app.phone.pair_another" : "app.phone.pair")};
  section.signed_text = text(paired ? "app.phone.signed_on" : "app.phone.signed_off");
  for (const auto& phone : state.phones) {
    section.phones.push_back(PhoneRow{
        .id = phone.id,
        .name = phone.name,
        .paired = orbrand_i18n::format(lang, "app.phone.paired_at", {{"at", local("%d.%m.%Y", phone.paired_at)}}),
        .remove = Button{.id = "remove-phone-" + phone.id, .label = text("app.phone.remove")},
    });
  }
  if (state.phone_pairing) {
    const auto& [url, until] = *state.phone_pairing;
    const auto code = qr(url);
    // When no code can be made from the url, `code` stays empty and the url is still handed over.
    section.pairing = Pairing{
        .url = url,
        .code = code ? std::optional<QrImage>(qr_image(*code)) : std::nullopt,
        .scan = text("app.phone.scan"),
        .until = orbrand_i18n::format(lang, "app.phone.until", {{"at", local("%H:%M", until)}}),
    };
  }
  section.chat_title = text("app.phone.chat_title");
  section.chat_blurb = text("app.phone.chat_blurb");
  section.chat = state.phone_chat;
  return section;
}

}  // namespace orbrand::settings
