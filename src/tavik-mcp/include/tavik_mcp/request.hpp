#pragma once
// One HTTP request as the server read it, and the answer it gets.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik_mcp/handler.hpp"

namespace tavik_mcp {

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  // In the order received; names keep their case, both sides are trimmed of white space.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header whose name equals `name`, ASCII letters compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  std::string status;  // "200 OK"
  std::string body;    // empty, or one JSON value

  // The whole answer as sent: status line, the three headers, the body.
  std::string wire() const;
};

// Routes a request that was read whole: path, method, token, then the JSON-RPC body.
Response route(Handler& host, const Request& request);

}  // namespace tavik_mcp
