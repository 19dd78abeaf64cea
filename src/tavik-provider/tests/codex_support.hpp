#pragma once
// Helpers for the Codex dialect's tests: events as one-line texts, JSON from text, the pinned
// Codex program and the JSON Schema it generates for its own protocol.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.hpp"
#include "codex_state.hpp"
#include "held_state.hpp"
#include "tavik_provider/session.hpp"

namespace codex_test {

using tavik_provider::events::ProviderEvent;

// Parses JSON text; a broken fixture fails the test program at once.
base::json::Value json(std::string_view text);

// One event as a line: `Message "hi"`, `ToolUse call_1 Bash {"command":"ls"}`. Plan ids show as
// "plan-<uuid>" (they are random); tests check them apart.
std::string describe(const ProviderEvent& event);
std::vector<std::string> describe(const std::vector<ProviderEvent>& events);

std::vector<std::string> dumps(const std::vector<base::json::Value>& frames);

using provider_test::held;

// Feeds messages (JSON texts) through decide in order and gathers what they ask for.
tavik_provider::codex::Handled feed(tavik_provider::codex::LockedState& state, const std::vector<std::string>& messages);

// A state whose handshake is done: thread "th-1", the given permission mode, next request id 4.
tavik_provider::codex::State ready_state();

// What the agent-session layer logs from now on, as "level: text" lines. The log is captured for
// the whole test program through the shared capture helper.
class LogWatch {
 public:
  LogWatch();
  std::vector<std::string> lines() const;

 private:
  std::size_t mark_;
};

// The native Codex program among the peers (no Node launcher in between).
inline constexpr std::string_view codex_native =
#if defined(__aarch64__)
    "node_modules/@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/codex";
#else
    "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
#endif

// Keeps Codex offline: its homes are `home` and `codex_home`, its model provider is the fake
// Responses API at `model_url`, its plugin and app catalogues are off, its own service is at a
// closed local port and a proxy that does not exist catches anything else.
inline void keep_offline(tavik_provider::SessionConfig& config, const std::filesystem::path& home,
                         const std::filesystem::path& codex_home, const std::string& model_url) {
  config.clear_env = true;
  config.env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home.string()},
      {"CODEX_HOME", codex_home.string()},
      {"FAKE_KEY", "any"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"HTTP_PROXY", "http://127.0.0.1:9"},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"TZ", "UTC"},
  };
  config.args = {
      "-c", R"(model_provider="fake")",
      "-c", R"(model_providers.fake={ name = "fake", base_url = ")" + model_url +
                R"(/v1", wire_api = "responses", env_key = "FAKE_KEY" })",
      "-c", R"(model="fake-model")",
      "-c", "features.plugins=false",
      "-c", "features.remote_plugin=false",
      "-c", "features.apps=false",
      "-c", "features.tool_suggest=false",
      "-c", R"(chatgpt_base_url="http://127.0.0.1:9/backend-api/")",
  };
}

// The JSON Schema files of the pinned Codex's protocol, generated once (offline) into the build
// folder; an error text when they could not be made.
std::optional<std::filesystem::path> schema_folder(const std::filesystem::path& codex, std::string& error);

// One value to check and the schema file (e.g. "ClientRequest.json") it must satisfy.
struct SchemaCheck {
  std::string schema;
  std::string json;  // compact JSON text
  std::string label;
};

// Checks every value with /usr/bin/python3's jsonschema, treating every object schema that
// leaves its members open as closed (a misspelled member fails). One text per failure.
std::vector<std::string> schema_failures(const std::filesystem::path& folder, const std::vector<SchemaCheck>& checks);

}  // namespace codex_test
