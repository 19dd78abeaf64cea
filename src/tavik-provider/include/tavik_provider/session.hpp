#pragma once
// One running agent program behind one interface, however it speaks: what a session is started
// with, the MCP servers handed to it, and its eleven operations.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "base/spawn.hpp"
#include "tavik_agent_types/permission_mode.hpp"
#include "tavik_agent_types/provider_kind.hpp"
#include "tavik_agent_types/question.hpp"
#include "tavik_provider/channel.hpp"
#include "tavik_provider/events.hpp"

namespace tavik_provider {

using tavik_agent_types::PermissionMode;
using tavik_agent_types::ProviderKind;
using tavik_agent_types::QuestionAnswer;

// (name, value) pairs, in order: environment variables, HTTP headers.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A program and its arguments.
struct CommandLine {
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// A descriptor given to the child as its fd 3 (and more after it), and a handle the child's
// process object keeps until the child has been reaped: a sandbox hands its ports out through the
// one and keeps their relay running through the other.
struct HandOff {
  // Owns the descriptor until the spawn takes it; closed with the last holder otherwise, so a
  // configuration may be copied freely.
  class Descriptor {
   public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    // The descriptor, from now on the caller's to close; -1 when it was taken before.
    int take() noexcept { return fd_.exchange(-1); }

   private:
    std::atomic<int> fd_;
  };

  std::shared_ptr<Descriptor> fd;
  std::shared_ptr<const void> keep_alive;
  // The child's fd 4, 5, … in order: what a launcher names by number, such as the folders and
  // files a sandbox mounts as they were opened, never by a path that could have changed since.
  std::vector<std::shared_ptr<Descriptor>> more = {};

  // The descriptors of one spawn, taken out of a hand-off (each serves one spawn).
  struct Taken {
    std::vector<base::Fd> fds;  // for the child's 3, 4, …, each above every place they go to
    // Puts each in its place and closes every descriptor above them in the child.
    void place(base::Spawn& spawn) const;
  };
  // Nothing to place without a hand-off; fails when one of its descriptors served a spawn before.
  static base::Result<Taken> take(const std::optional<HandOff>& hand_off);
};

// One MCP server handed to the agent program: a stdio server when `command` is set, otherwise an
// HTTP server.
struct McpServer {
  std::string name;
  std::string url;
  std::string token;  // bearer token of an HTTP server; empty for none
  Pairs env;          // environment of a stdio server
  Pairs headers;      // used only when `token` is empty
  std::optional<CommandLine> stdio_fallback;  // a stdio program reaching the same server
  std::optional<CommandLine> command;

  // The headers of an HTTP entry: only the Authorization pair when there is a token, else
  // `headers` as they are.
  Pairs http_headers() const;
};

struct SessionConfig {
  std::filesystem::path cwd;
  std::vector<std::string> args;  // the agent program's own; each dialect places them
  Pairs env;
  std::vector<McpServer> mcp_servers;
  std::vector<std::string> extra_args;  // after every dialect argument
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> resume;
  std::optional<std::filesystem::path> program;  // looked up by the dialect when absent
  std::optional<std::string> instructions;
  std::optional<CommandLine> launcher;  // the child is the launcher, its args, then the program
  std::optional<HandOff> hand_off;      // placed at the child's fd 3 (a launcher's)
  bool fork = false;
  bool clear_env = false;
  bool no_skip_permissions = false;
  bool no_client_files = false;
  PermissionMode permission_mode = PermissionMode::Ask;
};

namespace permission_reply {
struct Allow {};            // this one use
struct AllowForSession {};  // and every later one in this session
struct Deny {
  std::string message;  // for the agent
};
}  // namespace permission_reply

struct PermissionReply : std::variant<permission_reply::Allow, permission_reply::AllowForSession, permission_reply::Deny> {
  using Variant = std::variant<permission_reply::Allow, permission_reply::AllowForSession, permission_reply::Deny>;
  using Allow = permission_reply::Allow;
  using AllowForSession = permission_reply::AllowForSession;
  using Deny = permission_reply::Deny;
  using Variant::Variant;
};

// A running agent program. Operations may be called from several threads at once. Writing to a
// child whose input is closed fails with "the session is closed". Destroying a session shuts it
// down first.
class AgentSession {
 public:
  virtual ~AgentSession() = default;

  virtual base::Result<void> send(const events::Prompt& prompt) const = 0;
  virtual base::Result<void> steer(const events::Prompt& prompt) const = 0;
  virtual base::Result<void> respond_permission(std::string request_id, PermissionReply reply) const = 0;
  virtual base::Result<void> answer_question(std::string request_id, QuestionAnswer answer) const = 0;
  virtual base::Result<void> interrupt() const = 0;
  virtual base::Result<void> set_permission_mode(PermissionMode mode) const = 0;
  virtual base::Result<void> set_model(std::optional<std::string> model) const = 0;
  // Whether the change takes effect in this running session.
  virtual base::Result<bool> set_effort(std::optional<std::string> effort) const = 0;
  virtual base::Result<void> compact() const = 0;
  virtual base::Result<void> refresh_usage() const = 0;
  // Closes the child's input and kills it if it still runs; never waits.
  virtual void shutdown() const = 0;
  // Whether the agent can take no further message: its program has ended, or its input has no
  // reader left. True as soon as that happens, before `Exited` is handled; never waits. A
  // session that cannot tell answers false.
  virtual bool ended() const { return false; }
};

struct Started {
  std::unique_ptr<AgentSession> session;
  EventReceiver events;
};

// Starts the agent program in the dialect of `kind`. Failures: the program was not found, the
// child could not be started, or the dialect's opening exchange failed.
base::Result<Started> start_session(ProviderKind kind, SessionConfig config);

// A JSON object of the pairs' values as strings, keys in list order; a later pair with an earlier
// name replaces its value in the earlier place.
base::json::Value json_map(const Pairs& pairs);

}  // namespace tavik_provider
