// Routing one request (its head first, then its body), and the wire form of the answer.

#include "tavik_mcp/request.hpp"

#include <string>

#include "base/json_nlohmann.hpp"
#include "tavik_mcp/handle.hpp"

namespace tavik_mcp {
namespace {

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
  auto parsed = base::json::Value::parse(body);
  if (!parsed.ok()) {
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["code"] = -32700;
    error["message"] = parsed.error().to_string();
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = nullptr;
    reply["error"] = std::move(error);
    return {"400 Bad Request", base::json::from_raw(std::move(reply)).dump()};
  }

  const base::json::Value& message = parsed.value();
  if (message.is_array()) {
    nlohmann::ordered_json answers = nlohmann::ordered_json::array();
    for (const auto& element : base::json::raw(message)) {
      // Elements are handled one after another, in order, as the batch's own order promises.
      if (auto reply = handle(host, identity, base::json::from_raw(element)))
        answers.push_back(std::move(base::json::raw(*reply)));
    }
    if (answers.empty()) return {"202 Accepted", {}};
    return {"200 OK", base::json::from_raw(std::move(answers)).dump()};
  }
  if (auto reply = handle(host, identity, message)) return {"200 OK", reply->dump()};
  return {"202 Accepted", {}};
}

}  // namespace tavik_mcp
