// The app's requests about a bot's memories and skills: reading, saving and deleting them, each
// change told to the apps and brought into the bot's next prompt, and the rehearsal that tests a
// skill.

#include "orbrand_engine/memory.hpp"
#include "orbrand_engine/skills.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrandd/engine.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrandd {

// An unknown bot has none, as a bot without any: a list that races a deletion is empty.
base::Result<std::vector<orbrand_ipc::Memory>> Engine::memories(const std::string& bot) {
  return shared_->store()->lock()->memories(bot);
}

base::Result<void> Engine::save_memory(const std::string& bot, const std::optional<std::string>& id,
                                       const std::string& text) {
  auto saved = shared_->store()->lock()->save_memory(bot, id, text, "user", false);
  if (!saved) return std::move(saved).error();
  memories_changed(bot);
  return {};
}

base::Result<void> Engine::delete_memory(const std::string& id) {
  auto deleted = shared_->store()->lock()->delete_memory(id);
  if (!deleted) return std::move(deleted).error();
  memories_changed(deleted->bot);
  return {};
}

void Engine::memories_changed(const std::string& bot) {
  orbrand_engine::memory::send_memories(*shared_, bot);
  restart_idle_agent(bot);
}

base::Result<std::vector<orbrand_ipc::Skill>> Engine::skills(const std::string& bot) {
  return shared_->store()->lock()->skills(bot);
}

base::Result<std::vector<orbrand_ipc::Skill>> Engine::delete_skill(const std::string& id) {
  auto deleted = shared_->store()->lock()->delete_skill(id);
  if (!deleted) return std::move(deleted).error();
  orbrand_engine::skills::skills_changed(*shared_, deleted->bot);
  return skills(deleted->bot);
}

base::Result<void> Engine::test_skill(const std::string& id) {
  auto skill = shared_->store()->lock()->skill(id);
  if (!skill) return std::move(skill).error();
  if (shared_->run_of(skill->bot))
    return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.skills.busy"));
  tavik_core::model::Notice notice;
  notice.text = orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.skills.testing", {{"name", skill->name}});
  if (auto appended = shared_->append(skill->bot, tavik_core::model::ItemContent(std::move(notice))); !appended)
    return appended;
  return turn_with(skill->bot, orbrand_engine::skills::test_prompt(skill->name), {}, {},
                   std::string(orbrand_engine::skills::test_trigger) + skill->id);
}

}  // namespace orbrandd
