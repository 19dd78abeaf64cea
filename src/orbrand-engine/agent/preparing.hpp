#pragma once
// The steps the preparations of every agent family share.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "tavik_provider/session.hpp"

namespace orbrand_engine::agent::detail {

// H/bots/id. An id that would name another place ("", ".", "..", one holding "/" or NUL) fails
// with "creating " and that path, before anything is made.
base::Result<std::filesystem::path> bot_folder(const std::filesystem::path& home, std::string_view id);

// bot_folder, made with H/bots and kept the user's alone (0700, also when an earlier launch made
// it with wider rights): a bot's files and its agent's sign-ins stay private in a copy of the home
// too. Fails as bot_folder and mend_folder do.
base::Result<base::Folder> make_bot_folder(const std::filesystem::path& home, std::string_view id);

// A family's agent folder H/agents/`name`, shared by every agent of that family and so changed by
// any of them: made, or mended, as mend_folder does.
base::Result<base::Folder> make_agent_folder(const std::filesystem::path& home, std::string_view name);

// The names joined with "," (no spaces), as the agents take a tool list.
std::string comma_joined(const std::vector<std::string>& names);

// A path as environment or argument text: bytes that are not UTF-8 become U+FFFD.
std::string text_of(const std::filesystem::path& path);

// The agent program: the value of `variable` when the daemon has it set (used unchanged, not
// looked at), else `found`; then its canonical form when the system can make one.
std::optional<std::filesystem::path> agent_program(
    const char* variable, const std::function<std::optional<std::filesystem::path>()>& find);

// The agent program of the family, as agent_program finds it with the family's variable; the
// not-installed message naming the family and its program when there is none. Looked for before
// anything else of a run, so that a missing program is what the user hears of, not a sign-in or
// a file that the program would have needed.
base::Result<std::filesystem::path> family_program(orbrand_ipc::AgentKind kind);

// Replaces every PATH pair by the one path_for gives for the program, appended last; leaves the
// environment alone when it gives none.
void set_search_path(tavik_provider::Pairs& env, const std::filesystem::path& program);

// Appends the daemon's MOCK_ variables, in the order of its environment.
void append_mock_variables(tavik_provider::Pairs& env);

// The sandbox's /tmp is its own and empty. What a launch depends on that was placed under the
// host's /tmp is shown there again, read-only: the program with its folder (the program alone
// when it lies in /tmp itself), the user's home (its private paths stay hidden as anywhere) and
// the folders of the daemon's search path, which the agent's inherits.
orbrand_sandbox::seatbelt::Confinement show_again_in_tmp(orbrand_sandbox::seatbelt::Confinement confinement,
                                                         const std::optional<std::filesystem::path>& program);

// A program inside a hidden path could not start itself: its folder is revealed.
orbrand_sandbox::seatbelt::Confinement reveal_program(orbrand_sandbox::seatbelt::Confinement confinement,
                                                      const std::filesystem::path& program);

}  // namespace orbrand_engine::agent::detail
