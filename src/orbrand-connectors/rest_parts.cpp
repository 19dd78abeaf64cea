// One REST exchange on a service's shared libcurl caches, and the readings of its answer.

#include "rest_parts.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/curl.hpp"
#include "curl_share.hpp"
#include "http_status.hpp"
#include "sending.hpp"

namespace orbrand_connectors::rest_parts {

// Carries out one HTTP exchange and turns its failure, body and status into what a REST client
// hands on. `exchange` does not judge the status: it returns status and body together, and the
// caller decides whether the body goes to `json_body`. Its errors name no service until `named`
// adds the name. An unknown outcome is marked in `exchange` and kept by `named`, which builds the
// error anew through `sending::unknown`.
base::Result<Answered> exchange(const CurlShare& shared, const Exchange& request) {
  const CurlShare::Easy easy = shared.easy();
  if (!easy || !shared.share()) return base::fail("the HTTP client could not be made");
  std::unique_ptr<curl_slist, base::curl::ListFree> headers;
  for (const auto& line : request.headers) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
    if (!headers) return base::fail("the HTTP client could not be made");
  }
  // A header name with nothing after the colon makes libcurl leave out its own "Expect:
  // 100-continue", so the body is sent without waiting for an interim answer.
  if (request.body) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (!headers && (request.body || !request.headers.empty())) return base::fail("the HTTP client could not be made");

  char error_buffer[CURL_ERROR_SIZE] = {};
  Answered answered;
  // libcurl wants null-terminated strings, which a string_view does not promise, hence the copies.
  const std::string agent(request.user_agent);
  const std::string method(request.method);
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool changes = sending::changes(request.method);
  if (changes) sending::at_most_once(handle);
  if (request.follow_redirects) {
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, request.time_limit_seconds);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, base::curl::collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answered.body);
  if (request.body) {
    // Setting the post fields makes the request a POST; the custom method replaces that word, so a
    // PATCH or PUT keeps its body.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The explicit size lets a body with zero bytes in it go out whole. libcurl does not copy the
    // fields, so `request.body` must stay unchanged until the transfer ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->c_str());
  } else if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    // The buffer starts out empty, so an empty first byte means libcurl wrote no details and its
    // general text for the code is used.
    const std::string said = base::utf8::repair(error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code));
    if (changes && sending::went_out(handle)) {
      // The status is 0 when no answer had begun; after a 200 whose body broke off, the error
      // mentions that 200.
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answered.status);
      return base::fail(sending::cut_short(answered.status, said)).with_outcome_unknown();
    }
    return base::fail(said);
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answered.status);
  return answered;
}

base::Error named(const base::Error& failure, std::string_view service) {
  if (failure.outcome_unknown()) return sending::unknown(service, failure.message());
  return base::fail(std::string(service) + ": " + failure.message());
}

base::Result<base::json::Value> json_body(const std::string& body, std::string_view service, bool changes) {
  if (base::utf8::trim_white_space(body).empty()) return base::json::Value();
  auto parsed = base::json::Value::parse(body);
  // An unreadable answer to a change does not show that the change failed, so the error is marked
  // as of unknown outcome; after a plain read it is an ordinary failure.
  if (!parsed && changes) return sending::unknown(service, "its answer could not be read (" + parsed.error().message() + ")");
  if (!parsed) return base::fail(std::string(service) + ": " + parsed.error().message());
  return std::move(parsed).value();
}

std::string status_text(long status) {
  const auto phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace orbrand_connectors::rest_parts
