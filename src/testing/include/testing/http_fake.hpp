#pragma once
// The control routes of the scriptable HTTP fake (tests/fakes/http_fake.py and the fakes built on
// it), reached with a bare libcurl call. Header-only: the test programs that use it link libcurl.

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/curl.hpp"

namespace testing_support::http_fake {

// POSTs `body` (or GETs when `post` is false) to the address; the answer's body. Throws when the
// fake cannot be reached.
inline std::string control(const std::string& url, const std::string& body = {}, bool post = true) {
  base::curl::global_init();
  std::string answer;
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  if (!easy) throw std::runtime_error("curl_easy_init");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  if (post) curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, base::curl::collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  const CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK) throw std::runtime_error(std::string("control call: ") + curl_easy_strerror(code));
  return answer;
}

// The fake at `base` ("http://127.0.0.1:PORT"): answers queued, requests recorded, both forgotten.
inline void script(const std::string& base, const std::string& answers) { control(base + "/__fake__/script", answers); }
inline std::string requests(const std::string& base) { return control(base + "/__fake__/requests", {}, false); }
inline void reset(const std::string& base) { control(base + "/__fake__/reset"); }
// Lets the answers held under `name` go out.
inline void release(const std::string& base, const std::string& name) {
  control(base + "/__fake__/release", "\"" + name + "\"");
}

}  // namespace testing_support::http_fake
