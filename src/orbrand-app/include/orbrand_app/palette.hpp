#pragma once
// The command palette's catalogue: from a snapshot of the main window's state, the groups the
// palette lists, each item with its label, icon, search keywords, the window action it dispatches
// (if any) and the `Do` that says what choosing it does; and the palette's filter over them.
// Labels follow the current language; keywords hold English and Norwegian words alike, so either
// language finds an item whatever the language shown.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orbrand_app/updater.hpp"

namespace orbrand::palette {

// The Settings window's panes, as the palette reaches them.
enum class Pane { Appearance, General, Packs, Statistics, About };
// The settings window's name for the pane ("appearance", "general", "packs", "statistics", "about").
std::string_view pane_name(Pane pane) noexcept;

// What one item does once chosen (after its window action, when it has one).
struct Do {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct OpenBot {
    std::string id;
    friend bool operator==(const OpenBot&, const OpenBot&) = default;
  };
  struct Settings {
    Pane pane = Pane::Appearance;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct BotSettings {
    friend bool operator==(const BotSettings&, const BotSettings&) = default;
  };
  struct Browser {
    friend bool operator==(const Browser&, const Browser&) = default;
  };
  struct ShowHow {
    friend bool operator==(const ShowHow&, const ShowHow&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Export {
    friend bool operator==(const Export&, const Export&) = default;
  };
  struct Rehearsal {
    bool on = false;  // the value to set
    friend bool operator==(const Rehearsal&, const Rehearsal&) = default;
  };
  struct Shadow {
    friend bool operator==(const Shadow&, const Shadow&) = default;
  };
  struct ShadowAdjust {
    friend bool operator==(const ShadowAdjust&, const ShadowAdjust&) = default;
  };
  struct Cases {
    friend bool operator==(const Cases&, const Cases&) = default;
  };
  struct Proof {
    friend bool operator==(const Proof&, const Proof&) = default;
  };
  struct TestSkill {
    std::string id;
    friend bool operator==(const TestSkill&, const TestSkill&) = default;
  };
  struct Import {
    friend bool operator==(const Import&, const Import&) = default;
  };
  struct CheckUpdates {
    friend bool operator==(const CheckUpdates&, const CheckUpdates&) = default;
  };
  struct InstallUpdate {
    friend bool operator==(const InstallUpdate&, const InstallUpdate&) = default;
  };
  struct PackUpdate {
    friend bool operator==(const PackUpdate&, const PackUpdate&) = default;
  };

  std::variant<None, OpenBot, Settings, BotSettings, Browser, ShowHow, Stop, Export, Rehearsal, Shadow, ShadowAdjust,
               Cases, Proof, TestSkill, Import, CheckUpdates, InstallUpdate, PackUpdate>
      what;

  friend bool operator==(const Do&, const Do&) = default;
};

// The selected bot, as the palette sees it.
struct Current {
  std::string id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> skills;  // id, name, in the bot's order
  bool rehearsal = false;
  bool browser = false;  // it has web sites, so the live view can open its browser
  bool running = false;
  friend bool operator==(const Current&, const Current&) = default;
};

// The snapshot the catalogue is built from.
struct Input {
  std::vector<std::pair<std::string, std::string>> bots;  // id, name, in the window's order
  std::vector<std::pair<std::string, std::string>> pack_updates;  // pack, version
  std::optional<Current> current;
  // Whether the current bot's thread or settings fills the content area. Where another page does
  // (the queue, the cases view, the designer), the Bots group offers the current bot too, so the
  // keyboard gets back to it.
  bool current_in_view = true;
  std::optional<updater::Latest> update;  // the newer release found
  // Whether this copy can install the release itself; one run from where it was built says the
  // release is out and is updated there instead.
  bool update_installable = true;
  friend bool operator==(const Input&, const Input&) = default;
};

struct Item {
  std::string label;
  std::string_view icon;  // the icon's name in the app's set
  std::span<const std::string_view> keywords;
  std::string_view action;  // the window action it dispatches first; empty for none
  Do what;
};

struct Group {
  std::string title;
  std::vector<Item> items;
};

// The groups in display order: the current bot's (only with one), Bots, Go to, Settings, Orbrand.
std::vector<Group> groups(const Input& input);

// The palette's filter: the query as plain text (never a pattern), matched case-insensitively
// against the label and each keyword. An empty or blank query lets every item through.
class Filter {
 public:
  explicit Filter(std::string_view query);
  bool empty() const noexcept { return needle_.empty(); }
  bool matches(const Item& item) const;
  bool matches_text(std::string_view text) const;

 private:
  std::u32string needle_;  // case-folded
};

// The key stroke shown beside an item with a window action, such as "cmd-n"; empty for none.
std::string_view shortcut(std::string_view action) noexcept;

}  // namespace orbrand::palette
