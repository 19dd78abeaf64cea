#pragma once
// One HTTP request as the server read it, and the answer it gets.

#include <cstddef>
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
  // In the order received; names keep their case, both sides are trimmed of white space. The
  // server keeps only the first of each header it looks at, so a long head costs no memory.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read only once the head was let in

  // The first header whose name equals `name`, ASCII letters compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  std::string status;  // "200 OK"
  std::string body;    // empty, or one JSON value

  // The whole answer as sent: status line, the three headers, the body.
  std::string wire() const;
};

// What the head alone decides: an answer to send at once (404, 405, 401), or the identity the
// bearer token belongs to, whose body is then read.
struct Admission {
  std::optional<Response> refusal;
  std::string identity;
};
Admission admit(Handler& host, const Request& request);

// The most messages one batch may hold. A larger one is answered as a whole with the JSON-RPC
// error -32600 (invalid request) and none of its messages is handled, so one request cannot make
// the host list its tools or run calls thousands of times and hold all their answers.
inline constexpr std::size_t max_batch = 64;

// The answer to the body of a request that was let in.
Response answer(Handler& host, std::string_view identity, std::string_view body);

}  // namespace tavik_mcp
