// Routing one request (its head first, then its body), and the wire form of the answer.

#include "tavik_mcp/request.hpp"

#include <string>

#include "base/json_nlohmann.hpp"
#include "tavik_mcp/handle.hpp"

namespace tavik_mcp {
namespace {

using Json = nlohmann::ordered_json;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view bearer = "Bearer ";

// The scheme word only as written, one space; anything else is the empty token.
std::string_view bearer_token(const Request& request) {
  auto value = request.header("authorization");
  if (!value || value->size() < bearer.size() || value->substr(0, bearer.size()) != bearer) return {};
  return value->substr(bearer.size());
}

// A JSON-RPC error that answers the whole body rather than one of its messages.
std::string error_reply(int code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = nullptr;
  reply["error"] = std::move(error);
  return base::json::from_raw(std::move(reply)).dump();
}

// Counts the elements of a top-level array as the text is read, building nothing; stops at the
// first fault, which the parse that follows then reports.
struct BatchCounter {
  std::size_t depth = 0;
  std::size_t elements = 0;

  bool value() {
    if (depth == 1) ++elements;
    return true;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    value();
    ++depth;
    return true;
  }
  bool key(Json::string_t&) { return true; }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    value();
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The number of messages of a valid batch over the limit; nothing for any other body. Counted
// before the body is read into a tree, so an oversized batch costs no memory beyond its text.
std::optional<std::size_t> oversized_batch(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '[') return std::nullopt;
  BatchCounter counter;
  if (!Json::sax_parse(body, &counter) || counter.elements <= max_batch) return std::nullopt;
  return counter.elements;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_equal_ignoring_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string Response::wire() const {
  std::string out;
  out.reserve(96 + body.size());
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += body.empty() ? "text/plain" : "application/json";
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

Admission admit(Handler& host, const Request& request) {
  const std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != "/mcp") return {Response{"404 Not Found", {}}, {}};
  if (request.method != "POST") return {Response{"405 Method Not Allowed", {}}, {}};
  auto identity = host.authorize(bearer_token(request));
  if (!identity) return {Response{"401 Unauthorized", {}}, {}};
  return {std::nullopt, std::move(*identity)};
}

Response answer(Handler& host, std::string_view identity, std::string_view body) {
  if (auto size = oversized_batch(body)) {
    return {"400 Bad Request", error_reply(-32600, "a batch holds at most " + std::to_string(max_batch) +
                                                       " messages; this one holds " + std::to_string(*size))};
  }
  auto parsed = base::json::Value::parse(body);
  if (!parsed.ok()) return {"400 Bad Request", error_reply(-32700, parsed.error().to_string())};

  const base::json::Value& message = parsed.value();
  if (message.is_array()) {
    // Each answer is written out as soon as it is made, so a batch never holds all its answers
    // as trees at once. Elements are handled one after another, in order, as the batch promises;
    // an element that is itself an array is not a message and gets no answer.
    std::string answers = "[";
    for (const auto& element : base::json::raw(message)) {
      if (auto reply = handle(host, identity, base::json::from_raw(element))) {
        if (answers.size() > 1) answers += ',';
        reply->dump_to(answers, base::json::MemberOrder::as_held);
      }
    }
    if (answers.size() == 1) return {"202 Accepted", {}};
    answers += ']';
    return {"200 OK", std::move(answers)};
  }
  if (auto reply = handle(host, identity, message)) return {"200 OK", reply->dump()};
  return {"202 Accepted", {}};
}

}  // namespace tavik_mcp
