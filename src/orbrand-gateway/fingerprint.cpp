// The call fingerprint over the arguments' text with every object's members ordered by name.

#include "orbrand_gateway/fingerprint.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/json.hpp"

namespace orbrand_gateway {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

base::json::Value canonical(const base::json::Value& value) {
  // The writer's text is valid JSON whatever the value holds; read back, it keeps the order.
  return base::json::detail::value_from_own_text(value.dump(base::json::MemberOrder::by_name));
}

std::string fingerprint(std::string_view tool, const base::json::Value& args) {
  // The text is kept for the thread's next fingerprint: a large one then reuses its memory.
  thread_local std::string text;
  text.clear();
  args.dump_to(text, base::json::MemberOrder::by_name);
  const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Only an allocation failure makes these fail, and then nothing else would work either.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), tool.data(), tool.size()) != 1 ||
      EVP_DigestUpdate(context.get(), "", 1) != 1 || EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size != 32) {
    std::abort();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (unsigned int i = 0; i < 32; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace orbrand_gateway
