/*
 * Sends the words either to the daemon or to a client command: serving gets freshly made options,
 * and anything else is checked before it runs.
 */
#include "orbrandd/run.hpp"

#include "orbrandd/commands.hpp"
#include "orbrandd/entry.hpp"
#include "orbrandd/serve.hpp"

namespace orbrandd {

namespace {
base::Result<ServeOptions> default_options() { return ServeOptions{}; }
}  // namespace

boost::asio::awaitable<base::Result<void>> run(std::vector<std::string> words) {
  co_return co_await run(std::move(words), &default_options);
}

boost::asio::awaitable<base::Result<void>> run(std::vector<std::string> words, ServeOptionsMaker serve_options) {
  if (serve_mode(words)) {
    // Called only when serving, so a maker that fails cannot stop a client command.
    auto made = serve_options();
    if (!made) co_return std::move(made).error();
    ServeOptions options = std::move(made).value();
    co_return co_await serve(std::move(options));
  }
  if (auto checked = check_words(words); !checked) co_return std::move(checked).error();
  co_return co_await run_command(std::move(words));
}

}  // namespace orbrandd
