// The link to Tavik Workspace: finding its endpoint, reading a paste, checking a pasted client,
// the bot's stored link, and the one JSON-RPC exchange every tool goes through.

#include <curl/curl.h>
#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <variant>

#include "base/curl.hpp"
#include "curl_share.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/workspace.hpp"
#include "orbrand_vault/vault.hpp"
#include "sending.hpp"

namespace orbrand_connectors::workspace {
namespace {

using Json = nlohmann::ordered_json;

// Long enough for the app's own longest wait (an hour) and a margin.
constexpr long time_limit_seconds = 3700;

// Used when the connection is refused or cannot be made, while no_gateway is for when no endpoint
// is known at all.
constexpr std::string_view not_running = "Tavik Workspace is not running: open it, then try again.";
constexpr std::string_view no_gateway =
    "Tavik Workspace has not started its gateway on this computer: open Tavik Workspace once.";

// The module's one client: made on the first request of the process, then shared by every thread.
using Client = CurlShare;

// A function-local static is built on first use, and the language makes that first use wait for
// other threads, so two threads cannot build it twice.
const Client& client() {
  static const Client made;
  return made;
}

// libcurl's progress callback: a return value other than 0 makes the transfer end with an error,
// so raising the stop flag cuts a waiting call short.
int aborted(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopFlag*>(stop)->load() ? 1 : 0;
}

// A header value with a control character would write headers of its own.
bool fits_a_header(std::string_view text) {
  // Bytes are taken as unsigned, so those of UTF-8 text, 0x80 and up, pass. As a signed char they
  // would be negative and count as below 0x20.
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A completed HTTP exchange of any status: a 401 or a 500 arrives here and not as a Failure, so
// the callers have to look at the status themselves.
struct Answer {
  long status = 0;
  std::string body;
};
// An exchange that did not complete. went_out separates a request that cannot have reached the app
// from one whose effect is unknown, which call_tool reports differently.
struct Failure {
  CURLcode code = CURLE_OK;
  std::string text;
  bool went_out = false;  // some of the request had been sent
  long status = 0;        // of an answer that had begun
};

// One POST of the body with the bearer token; the status and body, or libcurl's failure.
std::variant<Answer, Failure> post(const std::string& url, std::string_view token, const std::string& body,
                                   const StopFlag* stop) {
  // Refused before any handle is made, so such a token never reaches a header line.
  if (!fits_a_header(token)) return Failure{CURLE_BAD_FUNCTION_ARGUMENT, "the token holds a control character"};
  const Client& shared = client();
  const CurlShare::Easy easy = shared.easy();
  if (!easy || !shared.share()) return Failure{CURLE_FAILED_INIT, "the HTTP client could not be made"};
  std::unique_ptr<curl_slist, base::curl::ListFree> headers;
  // A header name with nothing after the colon tells libcurl to leave out the header it would add
  // itself. Without Expect, it does not hold a larger body back to wait for a go-ahead from the
  // server.
  for (const std::string& line : {"Authorization: Bearer " + std::string(token), std::string("Content-Type: application/json"),
                                 std::string("Accept:"), std::string("Expect:")})
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  if (!headers) return Failure{CURLE_FAILED_INIT, "the HTTP client could not be made"};

  char error_buffer[CURL_ERROR_SIZE] = {};
  Answer answer;
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Limits the address to these two protocols, as it may come from the environment or from the
  // stored link.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, time_limit_seconds);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, base::curl::collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer.body);
  // libcurl does not copy the body given through POSTFIELDS, so it has to stay alive until the
  // transfer ends; here the caller holds it. The explicit size means its length is not looked for
  // by a closing zero.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  // Every call goes out at most once: a tool the app carries out must not be carried out twice.
  sending::at_most_once(handle);
  if (stop) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &aborted);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<StopFlag*>(stop));
    // libcurl leaves its progress callback uncalled by default, so without this line the stop flag
    // would have no effect.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    // The buffer holds the more exact message, but libcurl may leave it empty; the general text
    // for the code then stands in. The message is repaired as UTF-8 because it goes on into errors
    // shown as text.
    const std::string said = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    Failure failure{code, base::utf8::repair(said), sending::went_out(handle), 0};
    // Asked for on failure too: a connection can break after the status line has come, and the
    // status stays 0 if none did.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &failure.status);
    return failure;
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// The id can be a constant because each request is a POST of its own, with a single answer to
// match. Without params the member is left out, not sent as null.
std::string body_of(std::string_view method, const Json* params) {
  Json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (params) body["params"] = *params;
  return body.dump();
}

// The port of an `mcp_port` text: trimmed, double quotation marks at either end removed, an
// unsigned decimal from 0 to 65535 with an optional plus sign.
std::optional<unsigned> port_of(std::string_view text) {
  text = base::utf8::trim_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // from_chars reads no plus sign, so one is taken off first. "+8080" gives 8080, while "+" alone
  // leaves nothing and gives no port.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text has to be used up, so "8080x" is refused instead of being read as 8080.
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

// A path as a file: URI, so that characters SQLite reads in a URI stay part of the name.
std::string file_uri(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (const unsigned char c : path) {
    // The cast to unsigned char in the loop matters here, since std::isalnum is undefined for
    // negative values.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Two hexadecimal digits for each byte: "?" is 0x3F, so 3 and 15 pick "%3F". Left as it was,
      // it would end the file name and start the URI's parameters.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // Opens the database for reading only, so looking up the port cannot change the app's state or
  // create the file.
  return out + "?mode=ro";
}

// The app's port as it wrote it into its state database, when it did.
std::optional<unsigned> stored_port() {
  std::filesystem::path folder;
  // TAVIK_HOME names the folder itself, while HOME gets ".tavik" added to it.
  if (const char* tavik = std::getenv("TAVIK_HOME")) {
    folder = tavik;
  } else if (const char* home = std::getenv("HOME")) {
    folder = std::filesystem::path(home) / ".tavik";
  } else {
    return std::nullopt;
  }
  const std::string path = (folder / "state.db").string();
  std::error_code error;
  // The error_code form does not throw, so a path that cannot be looked at just means that no port
  // is known.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(file_uri(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // Taken over before the result is checked, because SQLite usually hands out a handle even when
  // opening fails, and that one has to be closed too.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> held(db, &sqlite3_close);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'mcp_port'", -1, &statement, nullptr) != SQLITE_OK)
    return std::nullopt;
  // Declared after the connection and so destroyed before it: sqlite3_close refuses to close a
  // connection that still has an open statement.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> query(statement, &sqlite3_finalize);
  if (sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_type(statement, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  // Asked for after the text, the order SQLite advises, so that the size belongs to the text just
  // fetched. The text stays valid until the statement is stepped or finalized, and port_of is done
  // with it before then.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
  return port_of(std::string_view(text ? text : "", text ? size : 0));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool splits_a_paste(char32_t c) { return base::utf8::is_white_space(c) || c == '"' || c == '\'' || c == ',' || c == '='; }

std::string parser_error(const base::Error& error) { return "Tavik Workspace: " + error.message(); }

}  // namespace

// Looks in three places, and the first that answers wins: the environment variable, the port in
// the app's own database, and last the address stored with the token. The database comes before
// the stored address, so a changed port is picked up without connecting again.
base::Result<std::string> gateway_url(const std::optional<std::string>& stored) {
  if (const char* set = std::getenv("ORBRAND_WORKSPACE_MCP"); set && base::utf8::is_valid(set)) return std::string(set);
  if (const auto port = stored_port()) return "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  if (stored) return *stored;
  return base::fail(std::string(no_gateway));
}

// Two passes over the paste: the first finds the token, without which there is no result, and the
// second an optional address. The order and the wording around them do not matter.
std::optional<Pasted> parse_pasted(std::string_view text) {
  std::optional<std::string> token;
  for (std::size_t i = 0; i < text.size() && !token;) {
    if (!is_hex(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_hex(text[end])) ++end;
    // A whole run of hexadecimal digits is measured before its length is tested, so 64 digits
    // inside a longer run are not taken for a token. Shorter runs, such as the "ea" in "Bearer",
    // are passed over.
    if (end - i == 64) {
      token = std::string(text.substr(i, 64));
      for (char& c : *token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    i = end;
  }
  if (!token) return std::nullopt;

  Pasted out{std::move(*token), std::nullopt};
  std::size_t start = 0;
  // Runs up to and including the end of the text, where splits stays true, so that a last piece
  // with no separator after it is tested as well.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t next = pos;
    bool splits = true;
    if (pos < text.size()) {
      const auto c = base::utf8::decode(text, next);
      // Bytes that do not decode split nothing and stay part of the piece they are in.
      splits = c && splits_a_paste(*c);
    }
    if (splits) {
      const std::string_view piece = text.substr(start, pos - start);
      if (piece.starts_with("http://127.0.0.1:") && piece.ends_with("/mcp")) {
        out.url = std::string(piece);
        break;
      }
      if (pos == text.size()) break;
      start = next;
    }
    pos = next;
  }
  return out;
}

// The text kept in the keyring, which Workspace::login reads back by the same two names. A missing
// address is written as null, which login takes as no address because it is not a string.
std::string secret(std::string_view token, const std::optional<std::string>& url) {
  const Json value = {{"token", token}, {"url", url ? Json(*url) : Json()}};
  return value.dump();
}

// Sends one tools/call and sorts what comes back into the tool's text, a plain failure, or an
// unknown outcome when the app may have done the work. The difference matters to the caller, since
// repeating a call of unknown outcome could do the work twice.
base::Result<std::string> call_tool(const std::string& url, std::string_view token, std::string_view tool,
                                    const base::json::Value& arguments, const StopFlag* stop) {
  const Json params = {{"name", tool}, {"arguments", base::json::raw(arguments)}};
  auto sent = post(url, token, body_of("tools/call", &params), stop);
  if (auto* failure = std::get_if<Failure>(&sent)) {
    // No connection means that nothing was sent, so this can be a plain failure with advice to
    // open the app.
    if (failure->code == CURLE_COULDNT_CONNECT) return base::fail(std::string(not_running));
    // The app may have begun the tool's work.
    if (failure->went_out) return sending::unknown("Tavik Workspace", sending::cut_short(failure->status, failure->text));
    return base::fail("Tavik Workspace: " + failure->text);
  }
  const auto& answer = std::get<Answer>(sent);
  if (answer.status == 401)
    return base::fail(
        "Tavik Workspace does not know the token any more: pair a full-access client again in Tavik Workspace → "
        "Settings → Agents & MCP, and connect it in the bot's settings.");
  auto parsed = base::json::Value::parse(answer.body);
  // A 2xx status says the call was taken, so an unreadable answer leaves the outcome unknown. With
  // another status, the parse error is reported as a plain failure.
  if (!parsed && answer.status >= 200 && answer.status <= 299)
    return sending::unknown("Tavik Workspace", "its answer could not be read (" + parsed.error().message() + ")");
  if (!parsed) return base::fail(parser_error(parsed.error()));
  const Json& json = base::json::raw(parsed.value());
  if (!json.is_object()) return std::string();
  // A JSON-RPC error, where the call itself was refused. A tool that ran and failed is reported
  // inside the result instead, by isError further down.
  if (const auto error = json.find("error"); error != json.end()) {
    if (error->is_object())
      if (const auto message = error->find("message"); message != error->end() && message->is_string())
        return base::fail("Tavik Workspace: " + message->get<std::string>());
    return base::fail("Tavik Workspace: refused");
  }
  const auto result = json.find("result");
  if (result == json.end() || !result->is_object()) return std::string();
  std::string text;
  // A flag rather than a test for empty text, so an empty first part still gets its line break: ""
  // and "b" give "\nb". Items without a text string are passed over and add no line.
  bool first = true;
  if (const auto content = result->find("content"); content != result->end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      const auto said = item.find("text");
      if (said == item.end() || !said->is_string()) continue;
      if (!first) text += '\n';
      text += said->get_ref<const std::string&>();
      first = false;
    }
  }
  // Checked after the parts are joined, because the text of a failed tool is its error message.
  if (const auto is_error = result->find("isError"); is_error != result->end() && is_error->is_boolean() && is_error->get<bool>())
    return base::fail("Tavik Workspace: " + text);
  return text;
}

// Checks a token with tools/list, which asks just for the list of tools, so a broken exchange
// needs no unknown outcome as in call_tool. A client counts as full-access when the list holds
// create_thread.
base::Result<void> try_token(std::string_view token, const std::optional<std::string>& url) {
  const std::string endpoint = TRY(gateway_url(url));
  auto sent = post(endpoint, token, body_of("tools/list", nullptr), nullptr);
  if (auto* failure = std::get_if<Failure>(&sent)) return base::fail("Tavik Workspace: " + failure->text);
  const auto& answer = std::get<Answer>(sent);
  if (answer.status == 401)
    return base::fail(
        "Tavik Workspace does not know that token. Pair a client in Tavik Workspace → Settings → Agents & MCP and "
        "copy it from there.");
  auto parsed = base::json::Value::parse(answer.body);
  if (!parsed) return base::fail(parser_error(parsed.error()));
  const Json& json = base::json::raw(parsed.value());
  if (json.is_object())
    if (const auto result = json.find("result"); result != json.end() && result->is_object())
      if (const auto tools = result->find("tools"); tools != result->end() && tools->is_array())
        for (const auto& tool : *tools)
          if (tool.is_object())
            if (const auto name = tool.find("name"); name != tool.end() && name->is_string() && *name == "create_thread")
              return {};
  return base::fail(
      "That client has read-only access: pair a full-access client instead, so the bots can start threads (each "
      "one only after you approve it).");
}

// Goes from the bot to its account, then to the secret in the vault, then to the endpoint and
// token. An empty vault entry and one that does not parse give the same advice to connect again,
// while an error from the vault keeps its own message.
base::Result<std::pair<std::string, std::string>> Workspace::login(std::string_view bot) const {
  const auto account = accounts_->account_for(bot);
  if (!account) return base::fail("the bot is not connected to Tavik Workspace");
  auto stored = vault_->get(vault_service, *account);
  if (!stored) return base::fail(stored.error().message());
  constexpr std::string_view no_token = "no Tavik Workspace token in the keyring: connect it again";
  if (!stored.value()) return base::fail(std::string(no_token));
  auto parsed = base::json::Value::parse(*stored.value());
  if (!parsed) return base::fail(std::string(no_token));
  const Json& json = base::json::raw(parsed.value());
  std::string token;
  std::optional<std::string> url;
  if (json.is_object()) {
    if (const auto found = json.find("token"); found != json.end() && found->is_string()) token = found->get<std::string>();
    if (const auto found = json.find("url"); found != json.end() && found->is_string()) url = found->get<std::string>();
  }
  // The stored address is just the last choice in gateway_url, so the endpoint is worked out again
  // for each call and may differ from the one stored.
  std::string endpoint = TRY(gateway_url(url));
  return std::pair{std::move(endpoint), std::move(token)};
}

base::Result<std::string> Workspace::tool(std::string_view bot, std::string_view app_tool,
                                          const base::json::Value& args) const {
  const auto [url, token] = TRY(login(bot));
  return call_tool(url, token, app_tool, args);
}

}  // namespace orbrand_connectors::workspace
