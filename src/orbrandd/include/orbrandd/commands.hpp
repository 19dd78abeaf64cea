#pragma once
// The command line's command table: the command word, the least number of words it needs with
// the usage text it fails with on fewer, and the command itself. Heavy (Asio): daemon sources
// only.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orbrandd {

// Runs the command named by words[0] (words not empty) with the words after it. An unknown
// word fails with "unknown command <word>"; too few words with the command's usage text, before
// any connection is opened.
boost::asio::awaitable<base::Result<void>> run_command(std::vector<std::string> words);

}  // namespace orbrandd
