// The Gmail client's two costs: writing a mail with 100 files of 25 MB in all, beside plain
// base64 of the same bytes (with the peak of heap memory each holds, over the payload), and one
// request with a cached token against the fake Google, beside libcurl and the curl program
// fetching the same path with the same token.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>

#include "base/base64.hpp"
#include "base/curl.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

// Measures two costs of the Gmail client. Replaced global operators new and delete keep a running
// count of heap bytes and its highest value, which with_peak turns into a ratio for the message
// and Base64 benchmarks, both working on the same attachments. The request benchmarks each start
// their own fake, then send the same token to the same profile path through the client, through a
// reused libcurl handle and through a new curl process per round.
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

// Counts the block's usable size, which can exceed what was asked for, so that delete can take off
// the same amount. The loop raises the peak without a lock: with peak 100 and now 120, a thread
// that gets in first with 130 makes the exchange fail and reload peak as 130, which ends the loop.
void note_allocated(void* p) {
  const std::size_t now = heap_now += malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// The default array and nothrow forms of new call this one, so they are counted too; memory that C
// code takes straight from malloc is not. A size of zero asks for one byte, because malloc(0) may
// return null without having failed.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the free, since the pointer may not be examined afterwards.
  heap_now -= malloc_usable_size(p);
  std::free(p);
}
// The size passed in is ignored: new added the usable size, and taking off the requested one would
// make heap_now drift upwards.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace gmail = orbrand_connectors::gmail;
using orbrand_connectors::Outgoing;

constexpr std::size_t files = 100;
// 25 MiB, which 100 files divide evenly into 262,144 bytes each, so the ratio's divisor is exactly
// the bytes made.
constexpr std::size_t payload = 26'214'400;

// Built on the first call and kept for the program's life. Callers fetch it before with_peak reads
// its baseline, so neither the time nor the memory of the payload itself is counted.
const std::vector<Outgoing>& attachments() {
  static const std::vector<Outgoing> made = [] {
    std::vector<Outgoing> out;
    // A fixed seed gives the same bytes in every run. The product wraps at 32 bits, and the top
    // byte is taken because the low bits of such a generator repeat after a short period.
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < files; ++i) {
      std::string data(payload / files, '\0');
      for (char& c : data) {
        x = x * 1664525 + 1013904223;
        c = static_cast<char>(x >> 24);
      }
      // The two escaped bytes are one UTF-8 letter, so each file name holds both spaces and a
      // non-ASCII character.
      out.push_back({"Kvittering " + std::to_string(i) + " \xc3\xb8.pdf", "application/pdf", std::move(data), {}});
    }
    return out;
  }();
  return made;
}

// Peak heap while the work runs, over the payload.
template <class Work>
void with_peak(benchmark::State& state, Work work) {
  double worst = 0;
  for (auto _ : state) {
    // Brings the peak back down to what is live now; otherwise an earlier round or benchmark with
    // a higher peak would hide this one's.
    heap_peak = heap_now.load();
    const std::size_t before = heap_now.load();
    work();
    // Keeps the worst round. A peak 30 MiB above the baseline gives 30 / 25 = 1.2.
    worst = std::max(worst, static_cast<double>(heap_peak.load() - before) / payload);
  }
  state.counters["peak_over_payload"] = worst;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}

void BM_BuildMessage(benchmark::State& state) {
  // Hides the constant of the same name: here files is the list, not the count.
  const auto& files = attachments();
  const std::vector<std::string> to = {"Ola Nordmann <ola@example.no>"};
  with_peak(state, [&] {
    auto message = gmail::build_message({.from = "kari@gmail.com",
                                         .to = to,
                                         .subject = "Kvitteringer for mars",
                                         .body = "Her er kvitteringene.\n",
                                         .attachments = files});
    benchmark::DoNotOptimize(message);
  });
}
BENCHMARK(BM_BuildMessage)->Unit(benchmark::kMillisecond);

void BM_Base64SameBytes(benchmark::State& state) {
  const auto& files = attachments();
  with_peak(state, [&] {
    for (const auto& file : files) {
      // Each text is freed before the next is made, so the peak reflects one file's text rather
      // than all hundred.
      auto text = base::base64::encode(file.data);
      benchmark::DoNotOptimize(text);
    }
  });
}
BENCHMARK(BM_Base64SameBytes)->Unit(benchmark::kMillisecond);

// Gives one account for whatever bot is asked about; its address must stay equal to the one the
// refresh token is stored under in BM_RequestWithCachedToken.
class OneAccount final : public orbrand_connectors::Accounts {
 public:
  std::optional<std::string> account_for(std::string_view) const override { return "kari@gmail.com"; }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// The fake Google with its token endpoint answering one fixed token.
struct Fake {
  // Declared first and so destroyed last, after the fake that was given a file in it.
  testing_support::TempHome home;
  std::unique_ptr<testing_support::FakeService> google;
  Fake() {
    // The stream is a temporary that closes at the end of the statement, so the scenario is fully
    // written before the fake starts.
    std::ofstream(home.path() / "token.json")
        << R"([{"method":"POST","path":"^/token$","json":{"access_token":"bench-token","expires_in":3600}}])";
    google = std::make_unique<testing_support::FakeService>(
        "google", std::vector<std::string>{"--scenario", (home.path() / "token.json").string()});
  }
  std::string profile() const { return google->url() + "/gmail/v1/users/me/profile"; }
};

void BM_RequestWithCachedToken(benchmark::State& state) {
  Fake fake;
  if (!fake.google->ok()) return state.SkipWithError(fake.google->error().c_str());
  // Set before the client is made and restored after it is gone, so the fake's address is in place
  // whenever the client reads it.
  testing_support::ScopedEnv api("ORBRAND_GMAIL_API", fake.google->url().c_str());
  auto vault = std::make_shared<orbrand_vault::Memory>();
  (void)vault->set(gmail::vault_service, "kari@gmail.com", "refresh");
  gmail::Gmail client(orbrand_connectors::oauth::OAuthClient{.client_id = "bench",
                                                             .token_url = fake.google->url() + "/token",
                                                             .redirect_host = "127.0.0.1"},
                      vault, std::make_shared<OneAccount>());
  // Fetches the access token before timing starts; it is issued for 3600 seconds, so the timed
  // requests can reuse it.
  if (!client.request("bot", gmail::Method::Get, "profile")) return state.SkipWithError("the first request failed");
  for (auto _ : state) {
    auto answer = client.request("bot", gmail::Method::Get, "profile");
    if (!answer) return state.SkipWithError(answer.error().to_string().c_str());
  }
}
BENCHMARK(BM_RequestWithCachedToken)->Unit(benchmark::kMicrosecond);

void BM_LibcurlSamePath(benchmark::State& state) {
  Fake fake;
  if (!fake.google->ok()) return state.SkipWithError(fake.google->error().c_str());
  base::curl::global_init();
  // One handle serves every round, which lets libcurl keep its connection open between requests.
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  std::unique_ptr<curl_slist, base::curl::ListFree> headers(
      curl_slist_append(nullptr, "Authorization: Bearer bench-token"));
  const std::string url = fake.profile();
  std::string answer;
  // libcurl copies the URL but keeps only pointers to the header list and to answer, so both must
  // live until the last transfer.
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &base::curl::collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(easy.get()) != CURLE_OK) return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_LibcurlSamePath)->Unit(benchmark::kMicrosecond);

void BM_CurlProgramSamePath(benchmark::State& state) {
  Fake fake;
  if (!fake.google->ok()) return state.SkipWithError(fake.google->error().c_str());
  for (auto _ : state) {
    // Process start and a new connection are part of every round. With -f an HTTP status of 400 or
    // more gives a non-zero exit code, so a refused token stops the benchmark.
    const auto out =
        testing_support::run({"/usr/bin/curl", "-sf", "-H", "Authorization: Bearer bench-token", fake.profile()});
    if (out.exit_code != 0) return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlProgramSamePath)->Unit(benchmark::kMicrosecond);

}  // namespace
