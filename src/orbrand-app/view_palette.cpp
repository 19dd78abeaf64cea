// Opening, feeding and carrying out the command palette of the main window.

#include "orbrand_app/view_palette.hpp"

#include <spdlog/spdlog.h>

#include <type_traits>

#include "orbrand_app/computer.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/new_bot.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_app/why.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view {

namespace request = orbrand_ipc::request;

// Flips the palette between open and closed. An opening with a bot selected whose skills have no
// entry yet also sends a request for them; the palette opens without waiting for the reply.
void Orbrand::toggle_palette() {
  const bool opening = !state_.palette_open;
  log::target("orbrand::view")->debug("⌘K: {}", opening ? "opening" : "closing");
  state_.palette_open = opening;
  // The selected bot's skills give the palette its test items; they are asked for until known.
  if (opening && state_.selected && !state_.skills.contains(*state_.selected)) {
    const std::string bot = *state_.selected;
    // The reply carries only a request id, so the bot is filed under that id for the Skills reply
    // to find. When nothing was sent, no entry is left and the next opening asks again.
    if (const auto id = send(request::Skills{bot})) state_.skills_requests[*id] = bot;
  }
  render();
}

namespace palette_items {

// Builds the palette's input afresh from the view's state. With no selected bot, current stays
// unset.
palette::Input input(const Orbrand& view, const std::optional<updater::Latest>& update, bool update_installable) {
  const State& s = view.state();
  palette::Input in;
  in.bots.reserve(s.bots.size());
  for (const auto& bot : s.bots) in.bots.emplace_back(bot.id, orbrand_ipc::shown_name(bot.name));
  in.pack_updates = s.pack_updates;
  if (const orbrand_ipc::Bot* bot = view.selected_bot()) {
    // Filled by position: the empty braces are the skills, added below, and the two flags before
    // the status test are the rehearsal and whether the bot has any browser domains.
    palette::Current current{bot->id, orbrand_ipc::shown_name(bot->name), {}, bot->rehearsal, !bot->browser_domains.empty(),
                             bot->status == orbrand_ipc::BotStatus::Running};
    // Skills still being fetched have no entry here, so the list stays empty until an input is
    // built after the reply.
    if (const auto skills = s.skills.find(bot->id); skills != s.skills.end()) {
      current.skills.reserve(skills->second.size());
      for (const auto& skill : skills->second) current.skills.emplace_back(skill.id, orbrand_ipc::shown_name(skill.name));
    }
    in.current = std::move(current);
  }
  in.current_in_view = !view.selected_out_of_view();
  in.update = update;
  in.update_installable = update_installable;
  return in;
}

// Does nothing when the palette is already closed, which also spares a render.
void dismiss(Orbrand& view) {
  if (!view.state().palette_open) return;
  view.state().palette_open = false;
  view.render();
}

void carry_out(Orbrand& view, const palette::Do& what, const std::optional<updater::Latest>& update,
               Outside& outside) {
  State& s = view.state();
  // Closed before the command runs, so that whatever it opens finds the palette already shut.
  s.palette_open = false;
  // A copy, so that the id stays the same even if a command changes the selection.
  const std::optional<std::string> bot = s.selected;
  const bool connected = view.is_connected();
  // A kind without a branch still compiles and does nothing, so a new alternative needs its branch
  // added here. Commands that need a bot or a connection are dropped quietly without one.
  std::visit(
      [&](const auto& chosen) {
        using Chosen = std::decay_t<decltype(chosen)>;
        using D = palette::Do;
        if constexpr (std::is_same_v<Chosen, D::OpenBot>) {
          view.open_bot(chosen.id);
        } else if constexpr (std::is_same_v<Chosen, D::Settings>) {
          outside.settings_at(chosen.pane);
        } else if constexpr (std::is_same_v<Chosen, D::BotSettings>) {
          view.open_settings();
        } else if constexpr (std::is_same_v<Chosen, D::Browser>) {
          if (bot) view.open_computer(*bot);
        } else if constexpr (std::is_same_v<Chosen, D::ShowHow>) {
          if (bot) {
            view.open_computer(*bot);
            computer::take_over(view, true, true);
          }
        } else if constexpr (std::is_same_v<Chosen, D::Stop>) {
          if (bot && connected) view.send(request::Interrupt{*bot});
        } else if constexpr (std::is_same_v<Chosen, D::Export>) {
          new_bot::export_recipe(view);
        } else if constexpr (std::is_same_v<Chosen, D::Rehearsal>) {
          if (bot && connected) {
            orbrand_ipc::BotPatch patch;
            // Sets the wanted value instead of flipping the current one, so sending it twice gives
            // the same result. The state is left alone here: the change shows when the daemon
            // sends the bot back.
            patch.rehearsal = chosen.on;
            view.send(request::UpdateBot{*bot, std::move(patch)});
          }
        } else if constexpr (std::is_same_v<Chosen, D::Shadow>) {
          if (bot && connected) view.send(request::ShadowReport{*bot});
        } else if constexpr (std::is_same_v<Chosen, D::ShadowAdjust>) {
          if (bot && connected) view.send(request::ShadowAdjust{*bot});
        } else if constexpr (std::is_same_v<Chosen, D::Cases>) {
          view.open_cases();
        } else if constexpr (std::is_same_v<Chosen, D::Proof>) {
          if (bot) why::proof(view, std::nullopt);
        } else if constexpr (std::is_same_v<Chosen, D::TestSkill>) {
          if (connected) {
            // Only the latest test is tracked. If request 7 is followed by request 8, the reply to
            // 7 no longer matches and leaves skill_notice alone; the reply to 8 clears the id and
            // sets the notice to its error, or to nothing on success.
            if (const auto id = view.send(request::TestSkill{chosen.id})) s.skill_test = *id;
          }
        } else if constexpr (std::is_same_v<Chosen, D::Import>) {
          view.open_new_bot();
          new_bot::pick_recipe(view);
        } else if constexpr (std::is_same_v<Chosen, D::CheckUpdates>) {
          outside.settings_at(palette::Pane::About);
        } else if constexpr (std::is_same_v<Chosen, D::InstallUpdate>) {
          if (update) outside.install_update(*update);
        } else if constexpr (std::is_same_v<Chosen, D::PackUpdate>) {
          outside.settings_at(palette::Pane::Packs);
        }
        // Do::None: the item's window action did the work.
      },
      what.what);
  // Needed even when the command did nothing, such as a stop without a connection: closing the
  // palette has still changed the state.
  view.render();
}

}  // namespace palette_items
}  // namespace orbrand::view
