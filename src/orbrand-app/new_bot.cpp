// The new-bot designer: suggesting, creating, the built-in recipes, picking a recipe or pack file
// with its previews, the welcome page's agent rows, and asking for a bot as a recipe.

#include "orbrand_app/new_bot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.hpp"
#include "orbrand_app/fd.hpp"
#include "orbrand_app/settings_panes.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/builtin_recipes.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view::new_bot {
namespace {

namespace request = orbrand_ipc::request;

// Read afresh on each call, so a screen built after a language change uses the new language.
orbrand_i18n::Lang lang() noexcept { return orbrand_i18n::CURRENT.get(); }
std::string text_of(std::string_view key) { return orbrand_i18n::lookup(lang(), key); }

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// White space alone counts as blank, so callers can test a field without changing what the user
// typed.
bool blank(std::string_view text) { return base::utf8::trim_white_space(text).empty(); }

}  // namespace

// Asks for a suggestion from the trimmed description. Without an open designer, a connection or
// any text it returns early and leaves the form and the screen as they are.
void suggest(Orbrand& view) {
  auto& form = view.state().new_bot;
  if (!form || !view.is_connected()) return;
  const std::string description(base::utf8::trim_white_space(form->description.text));
  if (description.empty()) return;
  form->error.reset();
  // The id of the request is kept only when the send yields one; otherwise the earlier value of
  // asked stays.
  if (const auto id = view.send(request::SuggestBot{description})) form->asked = *id;
  view.render();
}

// Sends the typed bot and leaves the designer's form in place. The suggested routine does not
// travel in this request: it is set aside in the view's state beside the request id.
void create(Orbrand& view) {
  auto& form = view.state().new_bot;
  if (!form || !view.is_connected() || blank(form->name.text)) return;
  std::optional<orbrand_ipc::SuggestedRoutine> routine;
  // Copied rather than moved, because the form stays open and still needs its routine. With the
  // tick off, routine stays empty and creating records that none is wanted.
  if (form->routine && form->keep_routine) routine = *form->routine;
  // The texts go as typed: only the name's emptiness is judged without its white space.
  orbrand_ipc::NewBot bot;
  bot.name = form->name.text;
  bot.role = form->role.text;
  bot.instructions = form->instructions.text;
  if (const auto id = view.send(request::CreateBot{std::move(bot)})) {
    view.state().creating.emplace(*id, std::move(routine));
  }
  view.render();
}

// The form goes first, so that a file dialog still open finds no designer when it answers and
// drops the choice.
void cancel(Orbrand& view) {
  view.state().new_bot.reset();
  view.back_to_thread();
}

void toggle_routine(Orbrand& view) {
  auto& form = view.state().new_bot;
  if (!form || !form->routine) return;
  form->keep_routine = !form->keep_routine;
  view.render();
}

void pick_built_in(Orbrand& view, std::size_t index) {
  auto& form = view.state().new_bot;
  if (!form) return;
  // A local list, so moving one recipe out of it below takes nothing from the built-in set.
  auto recipes = orbrand_ipc::recipe::built_in();
  // An index past the end changes nothing and draws nothing, so an outdated row number does no
  // harm to the form.
  if (index >= recipes.size()) return;
  form->recipe = std::move(recipes[index]);
  form->error.reset();
  view.render();
}

// The order matters: pick_built_in returns at once when there is no form, so the designer has to
// be opened before the recipe is put into it.
void open_with_recipe(Orbrand& view, std::size_t index) {
  view.open_new_bot();
  pick_built_in(view, index);
}

// Returns before the choice is made; the rest happens in the callback. It holds a weak reference,
// so an open dialog does not keep the view alive.
void pick_recipe(Orbrand& view) {
  if (!view.state().new_bot) return;
  // The dialog may answer after the window or the designer is gone: the answer checks both.
  view.platform().choose_open_path([weak = view.weak()](std::optional<std::filesystem::path> chosen) {
    if (!chosen) return;
    auto target = weak.lock();
    if (!target) return;
    if (!target->state().new_bot) {
      target->render();
      return;
    }
    // A read error is passed on as well, since picked shows it in the form.
    picked(*target, read_picked(*chosen));
  });
}

// Gives the whole text of a picked file or the reason it was refused: it could not be opened or
// read, is not a regular file, is over max_picked_bytes, or is not UTF-8.
base::Result<std::string> read_picked(const std::filesystem::path& path) {
  // Without blocking: a FIFO or a device opens at once and is then refused by its kind.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return base::fail(system_error_text(errno));
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the file judged is the one read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return base::fail(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return base::fail("not a regular file");
  const auto too_large = [] {
    return base::fail(fmt::format("the file is larger than {} MiB", max_picked_bytes / (1024 * 1024)));
  };
  // Refuses a file already known to be too large before any memory is set aside for it. The size
  // from fstat is otherwise just a first guess for the buffer.
  if (static_cast<std::uint64_t>(info.st_size) > max_picked_bytes) return too_large();
  std::string text;
  text.resize(static_cast<std::size_t>(info.st_size));
  std::size_t have = 0;
  // Read until the end, at most one byte past the limit: a file that grows is still refused.
  for (;;) {
    // A full buffer does not prove the end of the file, so it grows and reads again. A 10-byte
    // file fills its 10 bytes, the buffer grows to 65546, the next read returns 0, and the text is
    // cut back to 10. An empty file grows before its first read, so a read is never asked for zero
    // bytes, whose result of 0 would look like the end.
    if (have == text.size()) {
      // The buffer exceeds the limit only after growing to the limit plus one, so reaching this
      // point means that one byte too many was really read.
      if (text.size() > max_picked_bytes) return too_large();
      text.resize(std::min<std::size_t>(text.size() + 65536, max_picked_bytes + 1));
    }
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    // A signal interrupted the read before any data arrived; nothing is lost by asking again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(system_error_text(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  // Drops the zero bytes that resize added beyond what was read; they would otherwise become part
  // of the text.
  text.resize(have);
  if (!base::utf8::is_valid(text)) return base::fail("the file is not UTF-8 text");
  return text;
}

// Decides by searching for the quoted key anywhere in the text, without parsing it. This picks
// which parser runs in picked, and that parser still has to accept the text.
bool is_pack(std::string_view text) {
  constexpr std::string_view key = "\"orbrand_pack\"";
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    // The opening quote counts unless an odd run of backslashes escapes it.
    std::size_t backslashes = 0;
    while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
    // With one backslash the quote is escaped and belongs to a longer string, so the search goes
    // on. With two, the backslashes escape each other and the quote is a real one.
    if (backslashes % 2 == 0) return true;
  }
  return false;
}

// Sorts the text into pack or recipe and puts the result into the form. On failure only the error
// is set, so an earlier pick stays; on success the error is cleared and the other kind is dropped.
void picked(Orbrand& view, const base::Result<std::string>& text) {
  auto& form = view.state().new_bot;
  if (!form) {
    view.render();
    return;
  }
  const auto unreadable = [&](const base::Error& error) {
    form->error = orbrand_i18n::format(lang(), "app.recipe.unreadable", {{"error", error.to_string()}});
  };
  if (!text.ok()) {
    unreadable(text.error());
  } else if (is_pack(*text)) {
    if (auto opened = orbrand_ipc::pack::open(*text); !opened.ok()) {
      unreadable(opened.error());
    } else {
      // The full text is kept beside its preview because install_pack sends the text itself. The
      // preview is made in the language current at this moment.
      form->pack.emplace(*text, opened->preview(lang()));
      form->recipe.reset();
      form->error.reset();
    }
  } else if (auto recipe = orbrand_ipc::recipe::Recipe::parse(*text); !recipe.ok()) {
    unreadable(recipe.error());
  } else {
    form->recipe = std::move(*recipe);
    form->pack.reset();
    form->error.reset();
  }
  view.render();
}

// One tick serves both kinds of pick: install_pack and make_bot each send its value along.
void toggle_rehearsal(Orbrand& view) {
  auto& form = view.state().new_bot;
  if (!form) return;
  form->rehearsal = !form->rehearsal;
  view.render();
}

void cancel_pack(Orbrand& view) {
  if (auto& form = view.state().new_bot) form->pack.reset();
  view.render();
}

void cancel_recipe(Orbrand& view) {
  if (auto& form = view.state().new_bot) form->recipe.reset();
  view.render();
}

// The pack's text is moved into the request, so the form is not usable afterwards and is closed
// right away.
void install_pack(Orbrand& view) {
  auto& form = view.state().new_bot;
  if (!form || !view.is_connected() || !form->pack) return;
  view.send(request::InstallPack{std::move(form->pack->first), form->rehearsal});
  form.reset();
  view.render();
}

// Unlike create, this closes the designer at once, as the recipe has been moved out of the form.
// The request id goes to the view's state, which outlives the form.
void make_bot(Orbrand& view) {
  auto& form = view.state().new_bot;
  if (!form || !view.is_connected() || !form->recipe) return;
  if (const auto id = view.send(request::ImportBot{std::move(*form->recipe), form->rehearsal}))
    view.state().importing = *id;
  form.reset();
  view.render();
}

std::string tick_row(bool on, std::string_view text) { return fmt::format("{} {}", on ? "☑" : "☐", text); }

// A routine with a condition gets the wording for mail; one without gets the plain wording. Both
// are given the name and the schedule in words.
std::string routine_line(const orbrand_ipc::SuggestedRoutine& routine, bool keep) {
  const auto key = routine.condition ? "app.new_bot.create_routine_on_mail" : "app.new_bot.create_routine";
  return tick_row(keep, orbrand_i18n::format(lang(), key,
                                             {{"name", routine.name},
                                              {"schedule", orbrand_ipc::describe_schedule_in(lang(), routine.schedule)}}));
}

// Builds the texts from the preview and the tick alone, without touching the view. A pack with 3
// knowledge files and 2 templates shows both counts in files, and their sum, 5, in never.
PackScreen pack_screen(const orbrand_ipc::pack::PackPreview& preview, bool rehearsal) {
  const auto l = lang();
  PackScreen screen;
  screen.title = orbrand_i18n::format(l, "app.pack.title", {{"name", preview.name}, {"version", preview.version}});
  screen.verified = preview.verified.has_value();
  screen.trust = preview.verified ? orbrand_i18n::format(l, "app.pack.verified", {{"publisher", *preview.verified}})
                                  : text_of("app.pack.unverified");
  screen.description = preview.description;
  screen.bots_title = orbrand_i18n::format(l, "app.pack.bots", {{"count", std::to_string(preview.bots.size())}});
  // The heading of each bot depends on its own list, so a bot that asks for nothing says so
  // instead of showing an empty list.
  for (const auto& [name, asks] : preview.bots) {
    screen.bots.push_back({name, text_of(asks.empty() ? "app.recipe.nothing" : "app.recipe.asks"), asks});
  }
  screen.files = orbrand_i18n::format(l, "app.pack.files",
                                      {{"knowledge", std::to_string(preview.knowledge.size())},
                                       {"templates", std::to_string(preview.templates.size())}});
  // Without confidential words the field is left unset, so no sentence with an empty list is made.
  if (!preview.confidential.empty()) {
    screen.confidential = orbrand_i18n::format(l, "app.pack.confidential",
                                               {{"words", fmt::format("{}", fmt::join(preview.confidential, ", "))}});
  }
  screen.rehearsal = tick_row(rehearsal, text_of("app.recipe.rehearsal"));
  screen.never = orbrand_i18n::format(
      l, "app.pack.never", {{"files", std::to_string(preview.knowledge.size() + preview.templates.size())}});
  return screen;
}

RecipeScreen recipe_screen(const orbrand_ipc::recipe::Recipe& recipe, bool rehearsal) {
  const auto l = lang();
  RecipeScreen screen;
  screen.title = orbrand_i18n::format(l, "app.recipe.title", {{"name", recipe.name}});
  screen.role = recipe.role;
  for (const auto& ask : recipe.asks(l)) screen.asks.push_back(orbrand_ipc::recipe::describe_ask(l, ask));
  // Chosen after the loop above, because it depends on whether any ask was found.
  screen.asks_title = text_of(screen.asks.empty() ? "app.recipe.nothing" : "app.recipe.asks");
  // Instructions of white space alone give no lines. Otherwise each line becomes one entry, empty
  // ones included: "a", an empty line and "b" give three entries, and a line break at the very end
  // adds an empty last one.
  if (!blank(recipe.instructions)) {
    std::string_view rest = recipe.instructions;
    for (;;) {
      const auto end = rest.find('\n');
      screen.instructions.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  screen.rehearsal = tick_row(rehearsal, text_of("app.recipe.rehearsal"));
  screen.never = text_of("app.recipe.never");
  return screen;
}

// No value means the agents are not known, which is passed on as no value; a known but empty list
// gives an empty list of rows.
std::optional<std::vector<AgentRow>> agent_rows(const std::optional<std::vector<orbrand_ipc::AgentInfo>>& agents) {
  if (!agents) return std::nullopt;
  std::vector<AgentRow> rows;
  for (const auto& agent : *agents) {
    AgentRow row;
    row.name = settings_window::agent_name(orbrand_ipc::wire_name(agent.kind));
    // Tested before the login, so an agent that is not installed is shown as missing whatever its
    // login flag says.
    if (!agent.installed) {
      row.mark = "–";
      row.status = text_of("app.welcome.agent_missing");
    } else if (!agent.logged_in) {
      row.mark = "•";
      // Tavik signs in in its own program; the others in a bot's settings.
      row.status = text_of(agent.kind == orbrand_ipc::AgentKind::Tavik ? "app.welcome.agent_sign_in_tavik"
                                                                        : "app.welcome.agent_sign_in");
    } else {
      row.mark = "✓";
      row.status = text_of("app.welcome.agent_ready");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Draws the view even when nothing was sent. The id is stored only for a request that went out, so
// an earlier one is not overwritten by a failed send.
void export_recipe(Orbrand& view) {
  const auto* bot = view.selected_bot();
  if (bot != nullptr && view.is_connected()) {
    if (const auto id = view.send(request::ExportBot{bot->id})) view.state().exporting = *id;
  }
  view.render();
}

}  // namespace orbrand::view::new_bot
