#pragma once
// What the program does with its words: serve mode with none or "serve" first, else one
// command of the command line. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "orbrandd/entry.hpp"

namespace orbrandd {

// The words after the program's name, as given. Serve mode looks at the first only.
boost::asio::awaitable<base::Result<void>> run(std::vector<std::string> words);
// The same with serve mode's options made by `serve_options` (the test daemon's); a failure to
// make them ends serve mode with it.
boost::asio::awaitable<base::Result<void>> run(std::vector<std::string> words, ServeOptionsMaker serve_options);

}  // namespace orbrandd
