#pragma once
// The social connector: a bot writes a post for LinkedIn, X, Facebook, Instagram, Bluesky or
// Mastodon. Every post is a proposal; approved, the post goes to the clipboard and the platform's
// compose page opens in the user's browser, where the user publishes it. The system never posts.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_engine/desktop.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::social {

// The settings: the host of the user's Mastodon server, and "1" while the X account is Premium.
inline constexpr std::string_view mastodon_setting = "social_mastodon_server";
inline constexpr std::string_view x_premium_setting = "social_x_premium";

// Longer addresses open the platform's page without the text.
inline constexpr std::size_t longest_address = 8000;

class Platform {
 public:
  enum Kind { LinkedIn, X, Facebook, Instagram, Bluesky, Mastodon };

  constexpr Platform(Kind kind) : kind_(kind) {}  // NOLINT: a platform is its kind

  // The trimmed, lower-cased word; "twitter" is X too.
  static std::optional<Platform> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The name written in texts ("LinkedIn", "X" …).
  std::string_view written() const;
  // The longest post, as `length` counts it.
  std::size_t limit(bool x_premium) const;

  friend bool operator==(const Platform&, const Platform&) = default;

 private:
  Kind kind_;
};

// The trimmed `text`, then, when `link` is a string that is not blank, an empty line and the
// trimmed link.
std::string post(const base::json::Value& args);

// The post's length as the platform counts it: X weighs characters and counts a web address as
// 23; the others count characters.
std::size_t length(bool is_x, std::string_view text);

// The page to open for an approved post.
struct Address {
  std::string url;
  bool with_text = true;  // false: the page opens without the post, which is to be pasted
};
// Fails only for Mastodon without a server ("no Mastodon server is set").
base::Result<Address> address(Platform platform, std::string_view post, std::string_view link,
                              const std::optional<std::string>& mastodon_server);

// The server setting after the change: none reads it, a blank text removes it, any other text is
// cleaned to a host name and stored; a text that is no host name is the bad-server error.
base::Result<std::optional<std::string>> mastodon_server(orbrand_store::SharedStore& store,
                                                         const std::optional<std::string>& server);
// Whether Premium is set after the change (yes stores it, no removes it, none reads it).
base::Result<bool> x_premium(orbrand_store::SharedStore& store, std::optional<bool> on);

class Social final : public orbrand_connectors::Connector {
 public:
  explicit Social(std::shared_ptr<Shared> shared, desktop::Programs programs = {})
      : shared_(std::move(shared)), programs_(std::move(programs)) {}

  std::string_view id() const override { return "social"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  bool always_ask(std::string_view) const override { return true; }
  // A post is handed over at once: there is nothing to take back.
  bool undoable(std::string_view) const override { return false; }
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  // Copies the post and opens the platform's page.
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // The stored server; none when unset or when the store fails.
  std::optional<std::string> mastodon() const;
  // Whether Premium is set; no when the store fails.
  bool x_premium() const;

 private:
  std::shared_ptr<Shared> shared_;
  desktop::Programs programs_;
};

}  // namespace orbrand_engine::social
