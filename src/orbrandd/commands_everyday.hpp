#pragma once
// The everyday command words (asking and messaging bots, proposals, routines and bot settings)
// and what every command shares: output one line at a time and one-request connections. Private
// to the command table's sources; heavy (Asio, the wire model).

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command_words.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrandd/client.hpp"

namespace orbrandd::commands {

// The command line speaks English whatever the program's language setting.
inline constexpr orbrand_i18n::Lang english = orbrand_i18n::Lang::En;

// Writes the text to standard output and flushes it, so a script reading the output sees each
// line as it comes. A write that fails is kept for `output_written`, and nothing more is written.
void print(std::string_view text);
// "writing output: <the system's reason>" once a `print` failed; the command table checks it
// after every command, so no command reports success having written nothing.
base::Result<void> output_written();

// Each line of the text after "  > ", as `why` and `import` quote what a person wrote: a final
// line feed makes no empty last line, a carriage return before a line feed is dropped.
std::string quote_lines(std::string_view text);

// Everything left on a descriptor, read to its end, the bytes as they are.
base::Result<std::string> read_all(int fd);

// "on" as true and "off" as false (exactly); any other value fails with what `word` takes.
base::Result<bool> on_off(std::string_view word, std::string_view value);

// One connection, one request: the reply's result, or the failure of connecting or calling.
boost::asio::awaitable<base::Result<orbrand_ipc::Response>> call_once(orbrand_ipc::Request request);

// Fails with "no bot {bot}", as the daemon refuses a bot it does not have, when the daemon lists
// no bot of that id. For the lists the daemon answers alike for a bot without entries and for no
// bot at all (memories, skills): asked only when the list came back empty.
boost::asio::awaitable<base::Result<void>> listed_bot(client::Client& client, const std::string& bot);

inline constexpr const char* ask_usage = "usage: orbrandd ask <bot> <text>";

// Each takes the words as the table read them, the command word first, already counted.
boost::asio::awaitable<base::Result<void>> ask(const Args& args);
boost::asio::awaitable<base::Result<void>> send(const Args& args);
boost::asio::awaitable<base::Result<void>> actions(const Args& args);
boost::asio::awaitable<base::Result<void>> decide(const Args& args);  // `approve` and `reject`
boost::asio::awaitable<base::Result<void>> undo(const Args& args);
boost::asio::awaitable<base::Result<void>> replay(const Args& args);
boost::asio::awaitable<base::Result<void>> why(const Args& args);
boost::asio::awaitable<base::Result<void>> routines(const Args& args);
boost::asio::awaitable<base::Result<void>> patch(const Args& args);  // the nine setting words

}  // namespace orbrandd::commands
