// The paired phone: how long the check of one signature takes, and the whole check of a signed
// reply (signature, payload, time stamp, nonce kept in the store) while 10,000 nonces are
// remembered, of which a tenth are old enough to be pruned.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "orbrand_engine/phone.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_store/store.hpp"
#include "testing/support.hpp"

namespace {

namespace phone = orbrand_engine::phone;

// A P-256 key of this process: signs like the phone page does (r‖s).
struct Signer {
  // Owned by the Signer and freed in its destructor, so a Signer must not be copied.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ~Signer() { EVP_PKEY_free(key); }
  std::string public_point() const {
    // An uncompressed P-256 point is 65 bytes: one byte for the form, then 32 each for x and y.
    unsigned char out[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, sizeof out, &length);
    return base::base64::encode_url(std::string(reinterpret_cast<char*>(out), length));
  }
  // OpenSSL gives the signature as DER, whose length varies, so it is taken apart and written
  // again as two fixed halves of 32 bytes.
  std::string sign(const std::string& payload) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    // A P-256 signature in DER takes at most 72 bytes. The length goes in as the room there is and
    // comes out as the bytes used.
    unsigned char der[80];
    std::size_t length = sizeof der;
    EVP_DigestSign(context, der, &length, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    EVP_MD_CTX_free(context);
    // d2i moves the pointer it is given past what it read, so it gets one of its own.
    const unsigned char* in = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length));
    unsigned char fixed[64];
    // Padding on the left matters: a number with a leading zero byte would otherwise come out as
    // 31 bytes and shift the rest. Both numbers belong to `sig`, so it is freed only after they
    // are copied.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), fixed, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), fixed + 32, 32);
    ECDSA_SIG_free(sig);
    return base::base64::encode_url(std::string(reinterpret_cast<char*>(fixed), sizeof fixed));
  }
};

const std::string id20 = "0190a5c3-0000-7000-8";

void SignatureCheck(benchmark::State& state) {
  Signer signer;
  const std::string payload = "decide approve " + id20 + " 1765000000 n1";
  const auto key = signer.public_point();
  const auto signature = signer.sign(payload);
  for (auto _ : state) benchmark::DoNotOptimize(phone::signature_holds(key, signature, payload));
}
BENCHMARK(SignatureCheck)->Unit(benchmark::kMicrosecond);

void SignedReplyWithTenThousandNonces(benchmark::State& state) {
  testing_support::TempHome home;
  auto made = orbrand_engine::Shared::make(
      std::make_shared<orbrand_store::SharedStore>(orbrand_store::Store::open(home.path() / "orbrand.db").value()),
      std::make_shared<orbrand_engine::Notifier>());
  // One fixed time for the clock, the payloads and the nonces, so a reply does not grow stale
  // however long the run takes.
  const std::int64_t now = 1'765'000'000;
  phone::PhoneState phones(made.shared, [&] { return *base::Instant::from_unix(now); });
  Signer signer;
  const auto key = signer.public_point();
  const std::string id = "00112233aabbccdd";
  (void)phones.save({{id, "Pixel", key, *base::Instant::from_unix(now)}});
  std::map<std::string, std::int64_t> nonces;
  // Every tenth nonce is 1300 seconds old and the others 60, which makes 1,000 old and 9,000
  // recent ones.
  for (int i = 0; i < 10'000; ++i) nonces[id + ":old-" + std::to_string(i)] = now - (i % 10 == 0 ? 1300 : 60);
  (void)made.shared->store()->lock()->set_setting("phone_nonces", base::json::write(nonces));
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The pruned tenth comes back for the next round.
    if (next % 100 == 0) {
      (void)made.shared->store()->lock()->set_setting("phone_nonces", base::json::write(nonces));
      // The setting was rewritten directly in the store, so `phones` has to read it again. The
      // rewrite also drops the fresh nonces of the last 100 rounds, which keeps the set from
      // growing with the run.
      phones.load();
    }
    // The counter gives each reply a nonce not used before, as a repeated one would be a replay.
    const std::string payload = "decide approve " + id20 + " " + std::to_string(now) + " fresh-" + std::to_string(next++);
    // Signed while the clock is paused, so only the check is measured.
    const auto signature = signer.sign(payload);
    state.ResumeTiming();
    benchmark::DoNotOptimize(phones.check_signed(id, signature, payload));
  }
}
BENCHMARK(SignedReplyWithTenThousandNonces)->Unit(benchmark::kMicrosecond);

}  // namespace

// The other bench files here only register their benchmarks and define no main; those linked into
// the same program run through this one.
BENCHMARK_MAIN();
