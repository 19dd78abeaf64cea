#pragma once
// The browser tools a bot with sites uses in a browser of its own (open, snapshot, read, fill,
// click, screenshot, click at a point, type, back, ask the user to sign in), and the approval half
// of them: which clicks send, pay or delete, the form and page pinned to a proposed click, its
// card, and the approved click carried out only while the page still holds what the user saw.
//
// Every operation blocks its caller while the bot's browser answers: call them from the
// gateway's plain threads, never from a task of the daemon's runtime.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "orbrand_browser/page.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {

class Browsers;
class Shared;

// What the agent reads when it tries the browser while the user drives it.
inline constexpr std::string_view user_controls_browser =
    "The user is controlling the browser now. Wait until the user says so before you use it again.";
inline constexpr std::string_view form_changed =
    "The form was changed after the user approved this click, so it was not clicked. Take a new browser_snapshot "
    "and propose the click again from the form as it is now.";
inline constexpr std::string_view page_changed =
    "The page changed after the user approved this click, so it was not clicked. Take a new browser_snapshot and "
    "propose the click again from the page as it is now.";

// The class of a click on the element: by its words (pay before delete before send), then by what
// it does (a post form, an opaque element, money on the page).
orbrand_policy::ActionClass click_class(const orbrand_browser::Target& target);

// SHA-256 over one compact JSON array [label, shown value, secret] per field, in page order; a
// secret's value enters only as its length. 64 lower-case hexadecimal digits.
std::string form_digest(const std::vector<orbrand_browser::FormField>& fields);

// The `x` and `y` of the arguments: finite JSON numbers not below zero, else "x is missing or not
// valid" (x first).
base::Result<std::pair<double, double>> point(const base::json::Value& args);

class BrowserTools final : public orbrand_connectors::Connector {
 public:
  BrowserTools(std::shared_ptr<Browsers> browsers, std::shared_ptr<Shared> shared);

  std::string_view id() const override { return "browser"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  std::optional<orbrand_policy::ActionClass> class_of(std::string_view bot, std::string_view tool,
                                                      const base::json::Value& args) const override;
  base::json::Value prepare(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  std::optional<std::string> state_key(std::string_view bot) const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // The element the click of the arguments would hit, and the page's address ("" when it cannot
  // be read).
  base::Result<std::pair<orbrand_browser::Target, std::string>> target(std::string_view bot, std::string_view tool,
                                                                       const base::json::Value& args) const;
  // The visible fields of the form around that element (the page's when it is in no form).
  base::Result<std::vector<orbrand_browser::FormField>> form_fields(std::string_view bot, std::string_view tool,
                                                                     const base::json::Value& args) const;
  // Fails when the element no longer carries the label the agent named.
  static base::Result<void> check_label(const orbrand_browser::Target& target, const base::json::Value& args);

 private:
  base::Result<orbrand_connectors::Outcome> body(const std::string& bot, std::string_view tool,
                                                 const base::json::Value& args, bool& counts) const;

  std::shared_ptr<Browsers> browsers_;
  std::shared_ptr<Shared> shared_;
  // The bots' change counts: raised after each call that changed a page, in memory only.
  mutable std::mutex counts_mutex_;
  mutable std::map<std::string, std::uint64_t, std::less<>> change_counts_;
};

}  // namespace orbrand_engine
