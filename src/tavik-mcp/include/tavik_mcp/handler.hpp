#pragma once
// What the MCP server asks its host: who a bearer token belongs to, what the server is called,
// which tools an identity may use, and running one of them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"

namespace tavik_mcp {

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

struct Tool {
  std::string name;
  std::string description;
  base::json::Value input_schema;  // the JSON Schema of the arguments, passed on unchanged
};

namespace output {
struct Text {
  std::string text;
};
// A picture as Base64 text, handed to the agent unchanged, and a text that goes with it.
struct Image {
  std::string data;
  std::string mime_type;
  std::string text;
};
}  // namespace output

struct Output : std::variant<output::Text, output::Image> {
  using Variant = std::variant<output::Text, output::Image>;
  using Text = output::Text;
  using Image = output::Image;
  using Variant::Variant;
};

// The host. Called from several threads at once, so every operation must be safe for that; only
// `call` can fail, and its failure is shown to the agent as a tool error. `authorize` runs on the
// server's event loop, before a request's body is read: it must answer at once (a lookup, no
// waiting on I/O or on a tool call).
class Handler {
 public:
  virtual ~Handler() = default;

  // The identity the token was issued for, or nothing for a token the host never issued (the
  // empty token included).
  virtual std::optional<std::string> authorize(std::string_view token) = 0;
  virtual ServerInfo info() = 0;
  // The tools this identity may use, in the order they are listed.
  virtual std::vector<Tool> tools(std::string_view identity) = 0;
  virtual base::Result<Output> call(std::string_view identity, std::string_view name,
                                    base::json::Value arguments) = 0;
};

}  // namespace tavik_mcp
