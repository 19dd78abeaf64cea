#pragma once
// The command line's command table: the command word, the least number of words it needs with
// the usage text it fails with on fewer, the command itself, and its group and line in the help
// (`help`, `--help`, `-h`). Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orbrandd {

// Runs the command named by words[0] (words not empty) with the words after it. An unknown
// word fails with "unknown command <word>; `orbrandd help` lists them"; too few words with the
// command's usage text, before any connection is opened; output that could not be written with
// "writing output: <reason>", even when the command itself succeeded. A word followed by
// "--help" or "-h" prints its line of the help as "usage: orbrandd <word> <arguments>" and its
// summary, and does nothing else.
boost::asio::awaitable<base::Result<void>> run_command(std::vector<std::string> words);

// Every command word, in the help's order.
std::vector<std::string_view> command_words();

}  // namespace orbrandd
