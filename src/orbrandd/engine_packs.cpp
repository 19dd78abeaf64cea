// Installed packs for the apps: each described with its bots and waiting update, and the three
// writes: install (files, bots, record, notices), update from the waiting file, and removal,
// which keeps the bots. Every write of one pack holds that pack's lock.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrandd/engine.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrandd {
namespace {

namespace fs = std::filesystem;
namespace pack = orbrand_ipc::pack;
namespace packs = orbrand_engine::packs;

// spdlog::get gives null for a name that is not registered, so the choice falls from the packs
// logger to the engine's and last to the default one.
std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get("orbrand_engine::packs")) return named;
  if (auto engine = spdlog::get("orbrand_engine")) return engine;
  return spdlog::default_logger();
}

base::Error file_error(const fs::path& path, const std::error_code& failed) {
  return base::fail(path.string() + ": " + failed.message());
}

}  // namespace

// Built from the record handed in, so install_pack can describe what it has just written. A bot
// deleted since keeps its id in bots but gets no entry in bot_names, so the two lists do not match
// by position: ids b1 and b2 with b1 gone give two bots and one name. If the store cannot list its
// bots, the names stay empty and the call still succeeds.
base::Result<pack::PackInfo> Engine::pack_info(const std::string& id, const packs::Installed& installed) {
  std::vector<orbrand_ipc::Bot> listed;
  if (auto bots = shared_->store()->lock()->bots()) listed = std::move(bots).value();
  pack::PackInfo info;
  info.id = id;
  info.name = installed.name;
  info.version = installed.version;
  info.publisher = installed.publisher;
  info.verified = installed.verified;
  for (const auto& [recipe, bot] : installed.bots) {
    info.bots.push_back(bot);
    const auto found =
        std::find_if(listed.begin(), listed.end(), [&](const orbrand_ipc::Bot& known) { return known.id == bot; });
    if (found != listed.end()) info.bot_names.push_back(found->name);
  }
  info.files = installed.files.size();
  // The installed file is opened only when an update waits beside it.
  const auto folder = packs::packs_folder(home_) / id;
  std::error_code failed;
  if (fs::exists(folder / "update.orbrandpack", failed)) {
    auto waiting = packs::read_pack(folder / "update.orbrandpack");
    // The installed pack is read only if the waiting one could be; the empty error merely fills
    // the other branch and is never reported.
    auto current = waiting ? packs::read_pack(folder / "pack.orbrandpack") : base::Result<pack::Opened>(base::fail(""));
    if (waiting && current && pack::newer(waiting.value().pack.version, current.value().pack.version))
      info.update = pack::changes(current.value().pack, waiting.value().pack);
  }
  return info;
}

// Takes no pack lock here, as install_pack calls it while holding one.
base::Result<std::vector<pack::PackInfo>> Engine::packs() {
  std::vector<pack::PackInfo> infos;
  for (const auto& listed : packs::all(home_)) infos.push_back(TRY(pack_info(listed.id, listed.installed)));
  return infos;
}

base::Result<pack::PackInfo> Engine::install_pack(const std::string& text, bool rehearsal) {
  const auto opened = TRY(pack::open(text));
  const auto& content = opened.pack;
  // The lock is chosen by the id inside the text, so the text has to be opened first. Declared
  // before the guard, held also outlives it.
  const auto held = packs::lock_of(content.id);
  std::lock_guard one_at_a_time(*held);
  const auto folder = packs::packs_folder(home_) / content.id;

  // An earlier record is carried over, so a bot whose recipe the new pack lacks stays in it:
  // recipes A and B followed by a pack with only A still leave B's bot recorded. Without a
  // readable record the install starts from an empty one.
  packs::Installed record;
  if (auto previous = packs::read_installed(folder)) record = std::move(previous).value();
  // Compared before pack.orbrandpack is replaced below, when the old content would be gone.
  // Installing the same version again leaves this empty, and then no update notice is written.
  std::optional<pack::PackChanges> changes;
  if (auto installed = packs::read_pack(folder / "pack.orbrandpack");
      installed && installed.value().pack.version != content.version)
    changes = pack::changes(installed.value().pack, content);

  std::error_code failed;
  fs::create_directories(folder, failed);
  if (failed) return file_error(folder, failed);
  TRY(packs::write_files(folder, content.files));
  TRY(packs::replace_file(folder / "pack.orbrandpack", text));
  // Checked after the replacement: a waiting file that cannot be read, or is not newer than the
  // pack just installed, goes; a newer one stays.
  if (auto waiting = packs::read_pack(folder / "update.orbrandpack");
      !waiting || !pack::newer(waiting.value().pack.version, content.version))
    fs::remove(folder / "update.orbrandpack", failed);

  std::vector<std::string> known;
  for (const auto& bot : TRY(shared_->store()->lock()->bots())) known.push_back(bot.id);
  const auto is_known = [&known](const std::string& id) {
    return std::find(known.begin(), known.end(), id) != known.end();
  };

  // A bot made for the pack is noted in the store with the bot itself, and the note goes once the
  // pack's record holds the bot: an install ended between the two (the daemon killed, the record
  // not written) finds its bot again the next time instead of making a second one.
  const auto made_key = [&](const std::string& recipe) { return "pack_made:" + content.id + ":" + recipe; };
  std::vector<std::string> made;
  for (const auto& recipe : content.recipes) {
    // Each recipe takes the first that holds: the recorded bot, the noted bot, a new bot. If the
    // record says b1 but b1 was deleted, the note is asked, and without a known bot there a new
    // one takes b1's place in the record.
    const auto recorded = record.bots.find(recipe.name);
    if (recorded != record.bots.end() && is_known(recorded->second)) continue;
    const auto noted = TRY(shared_->store()->lock()->setting(made_key(recipe.name)));
    if (noted && is_known(*noted)) {
      record.bots[recipe.name] = *noted;
      // A bot found by its note counts as made now, so it gets the notice of a new bot and not the
      // one about an update.
      made.push_back(*noted);
      continue;
    }
    // A failure ends the install here, but the bots made in earlier rounds stay, and their notes
    // let the next install pick them up.
    const auto bot = TRY(import_recipe(recipe, rehearsal, content.confidential,
                                       [&](orbrand_store::Store& store, const orbrand_ipc::Bot& bot) {
                                         return store.set_setting(made_key(recipe.name), bot.id);
                                       }));
    record.bots[recipe.name] = bot.id;
    made.push_back(bot.id);
  }

  record.name = content.name;
  record.version = content.version;
  record.publisher = content.publisher;
  record.verified = opened.verified;
  record.files.clear();
  for (const auto& [path, file_text] : content.files) record.files.push_back(path);
  TRY(packs::replace_file(folder / "installed.json", packs::write_installed(record)));
  // Runs over every recipe, not just those with new bots, so a note that an earlier install failed
  // to clear goes too. A failure is only logged, since the loop above asks the record before the
  // note.
  for (const auto& recipe : content.recipes)
    if (auto forgotten = shared_->store()->lock()->set_setting(made_key(recipe.name), std::nullopt); !forgotten)
      log()->warn("pack {}: {}", content.id, forgotten.error().to_string());

  const auto lang = orbrand_i18n::CURRENT.get();
  const auto notice = [this](const std::string& bot, std::string said) {
    tavik_core::model::Notice item;
    item.text = std::move(said);
    // A notice that cannot be written leaves the install standing.
    (void)shared_->append(bot, tavik_core::model::ItemContent(std::move(item)));
  };
  const std::string origin =
      opened.verified ? orbrand_i18n::format(lang, "daemon.pack.verified", {{"publisher", *opened.verified}})
                      : orbrand_i18n::lookup(lang, "daemon.pack.unverified");
  for (const auto& bot : made)
    notice(bot, orbrand_i18n::format(lang, "daemon.pack.made",
                                     {{"pack", content.name},
                                      {"from", origin},
                                      {"files", std::to_string(content.files.size())}}));
  if (changes) {
    const auto what = packs::told(*changes);
    const auto said = orbrand_i18n::format(
        lang, "daemon.pack.updated",
        {{"pack", content.name}, {"from", changes->from}, {"version", changes->version}, {"what", what}});
    // Bots that were there before hear of the update; new ones already have their own notice, and
    // deleted ones have no thread to write to.
    for (const auto& [recipe, bot] : record.bots)
      if (std::find(made.begin(), made.end(), bot) == made.end() && is_known(bot)) notice(bot, said);
  }
  for (const auto& [recipe, bot] : record.bots) restart_idle_agent(bot);
  log()->info("pack {} {} installed: {} new bot(s)", content.id, content.version, made.size());

  auto info = TRY(pack_info(content.id, record));
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Packs{TRY(packs())}));
  return info;
}

base::Result<std::vector<pack::PackInfo>> Engine::update_pack(const std::string& id) {
  const auto none_waiting = [&id] {
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.pack.no_update", {{"id", id}}));
  };
  // The id names a folder inside the packs folder and nothing else.
  if (!pack::id_is_allowed(id)) return none_waiting();
  auto text = packs::read_text(packs::packs_folder(home_) / id / "update.orbrandpack");
  if (!text || !base::utf8::is_valid(text.value())) return none_waiting();
  // The rehearsal flag reaches only bots this update makes; those kept from the record are not
  // changed by it. install_pack takes the pack's lock itself, so it must not be held here.
  TRY(install_pack(text.value(), true));
  return packs();
}

// The id is only compared with the listed packs, and the folder to delete comes from the listing,
// so an id that matches none never becomes a path.
base::Result<std::vector<pack::PackInfo>> Engine::remove_pack(const std::string& id) {
  const auto listed = packs::all(home_);
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const packs::Listed& one) { return one.id == id; });
  if (found == listed.end())
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.pack.unknown", {{"id", id}}));
  {
    const auto held = packs::lock_of(id);
    std::lock_guard one_at_a_time(*held);
    std::error_code failed;
    // A folder that is already gone is no error for remove_all.
    fs::remove_all(found->folder, failed);
    if (failed) return file_error(found->folder, failed);
  }
  // The record on disk went with the folder; the bots come from the listing read before. With
  // record and notes gone, a later install makes new bots, and if the kept one is still called
  // "Clerk" the new one becomes "Clerk 2".
  for (const auto& [recipe, bot] : found->installed.bots) restart_idle_agent(bot);
  auto all = TRY(packs());
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Packs{all}));
  return all;
}

}  // namespace orbrandd
