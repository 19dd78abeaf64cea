#pragma once
// The command line's command table: the command word, the least number of words it needs with
// the usage text it fails with on fewer, the command itself, and its group and line in the help
// (`help`, `--help`, `-h`). Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orbrandd {

// Runs the command named by words[0] (words not empty) with the words after it. An unknown
// word fails with "unknown command <word>; `orbrandd help` lists them"; an option it does not
// know, an option without its value or a word more than it takes with "<word>: «<value>» is not
// …"; too few words with the command's usage text; each before any connection is opened. Output
// that could not be written fails with "writing output: <reason>", even when the command itself
// succeeded. "--help" or "-h" where an option may stand (not in a message's place, nor after
// "--", which ends the options) prints the word's line of the help as "usage: orbrandd <word>
// <arguments>" and its summary, and does nothing else.
boost::asio::awaitable<base::Result<void>> run_command(std::vector<std::string> words);

// "usage: orbrandd [serve]" and what serve mode does, when the words after "serve" ask for help
// ("--help" or "-h" before any "--"); none otherwise, and the daemon is started.
std::optional<std::string> serve_help(const std::vector<std::string>& words);

// Every command word, in the help's order.
std::vector<std::string_view> command_words();

}  // namespace orbrandd
