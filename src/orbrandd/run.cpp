#include "orbrandd/run.hpp"

#include "orbrandd/commands.hpp"
#include "orbrandd/entry.hpp"
#include "orbrandd/serve.hpp"

namespace orbrandd {

boost::asio::awaitable<base::Result<void>> run(std::vector<std::string> words) {
  if (serve_mode(words)) {
    ServeOptions options;
    co_return co_await serve(std::move(options));
  }
  if (auto checked = check_words(words); !checked) co_return std::move(checked).error();
  co_return co_await run_command(std::move(words));
}

}  // namespace orbrandd
