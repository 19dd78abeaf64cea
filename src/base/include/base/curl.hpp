#pragma once
// What every libcurl client of the programs shares: the library's one-time set-up, owners of an
// easy handle and a header list, and the write callback that collects a body. Header-only, for
// targets that link libcurl themselves.

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace base::curl {

// Before the first handle, once per process.
inline void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// CURLOPT_WRITEFUNCTION appending to the std::string given as CURLOPT_WRITEDATA.
inline std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct EasyClose {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

}  // namespace base::curl
