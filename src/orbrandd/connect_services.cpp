/*
 * Passes sign-ins, account lookups and token checks on to the connectors, and runs sign-in
 * attempts on threads of their own. A sign-in begun here comes back as a PendingSignIn that owns
 * the connector's state until its tokens are fetched or it is cancelled. An attempt keeps that
 * object beside its thread in a list guarded by one mutex, together with the stopped flag. A later
 * start joins the threads that are done; stop cancels and joins the rest, and after it no attempt
 * can start.
 */
#include "orbrandd/connect_services.hpp"

#include "base/start_thread.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "orbrand_connectors/github.hpp"
#include "orbrand_connectors/applemail.hpp"
#include "orbrand_connectors/workspace.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "orbrand_connectors/vendra.hpp"

namespace orbrandd {
namespace {

// The loopback sign-in waiting for the browser's redirect.
class OAuthSignIn final : public PendingSignIn {
 public:
  explicit OAuthSignIn(orbrand_connectors::oauth::Begun begun) : begun_(std::move(begun)) {}
  // The reference points into this object, so it must not outlive the sign-in.
  const std::string& url() const override { return begun_.url; }
  base::Result<SignInTokens> finish(std::chrono::seconds limit) override {
    auto tokens = TRY(begun_.pending.finish(limit));
    return SignInTokens{std::move(tokens.access_token), std::move(tokens.refresh_token)};
  }
  // Attempts::stop calls this from its own thread, while the attempt's work may still be running
  // on another.
  void cancel() override { begun_.pending.cancel(); }

 private:
  orbrand_connectors::oauth::Begun begun_;
};

}  // namespace

ConnectServices::ConnectServices(std::optional<orbrand_connectors::oauth::OAuthClient> google,
                                 std::optional<orbrand_connectors::oauth::OAuthClient> microsoft)
    : google_(std::move(google)), microsoft_(std::move(microsoft)) {}

bool ConnectServices::has_client(Provider provider) const { return client(provider).has_value(); }
base::Result<std::unique_ptr<PendingSignIn>> ConnectServices::begin(Provider provider,
                                                                    const std::vector<std::string>& scopes) {
  // A provider without a configured client fails here, before any sign-in state exists; has_client
  // tells a caller so beforehand.
  const auto& oauth = client(provider);
  if (!oauth) return base::fail("the sign-in is not set up");
  auto begun = TRY(oauth->begin(scopes));
  return std::unique_ptr<PendingSignIn>(std::make_unique<OAuthSignIn>(std::move(begun)));
}
base::Result<std::string> ConnectServices::gmail_profile_address(const std::string& access) {
  return orbrand_connectors::gmail::profile_address(access);
}
base::Result<std::string> ConnectServices::outlook_profile_address(const std::string& access) {
  return orbrand_connectors::outlook::profile_address(access);
}
bool ConnectServices::mail_available() const { return orbrand_connectors::applemail::available(); }
base::Result<std::vector<MailAccount>> ConnectServices::mail_accounts() {
  auto accounts = TRY(orbrand_connectors::applemail::AppleMail::check_access());
  std::vector<MailAccount> out;
  for (auto& account : accounts) out.push_back({std::move(account.name), std::move(account.addresses)});
  return out;
}
base::Result<std::string> ConnectServices::github_profile_login(const std::string& token) {
  return orbrand_connectors::github::profile_login(token);
}
base::Result<PastedToken> ConnectServices::workspace_parse_pasted(const std::string& pasted) {
  auto found = orbrand_connectors::workspace::parse_pasted(pasted);
  if (!found) return base::fail("no Tavik Workspace token in the paste");
  return PastedToken{std::move(found->url), std::move(found->token)};
}
base::Result<void> ConnectServices::workspace_try_token(const std::string& token, const std::optional<std::string>& url) {
  return orbrand_connectors::workspace::try_token(token, url);
}
// The connector takes the token first and the address second, the reverse of PastedToken's order.
std::string ConnectServices::workspace_secret(const PastedToken& link) {
  return orbrand_connectors::workspace::secret(link.token, link.url);
}
base::Result<PastedToken> ConnectServices::vendra_parse_pasted(const std::string& pasted) {
  auto found = orbrand_connectors::vendra::parse_pasted(pasted);
  if (!found) return base::fail("no Vendra API token in the paste");
  return PastedToken{std::move(found->url), std::move(found->token)};
}
base::Result<std::string> ConnectServices::vendra_whoami(const std::string& url, const std::string& token) {
  return orbrand_connectors::vendra::whoami(url, token);
}
std::string ConnectServices::vendra_secret(const std::string& url, const std::string& token) {
  return orbrand_connectors::vendra::secret(url, token);
}

base::Result<void> Attempts::start(std::shared_ptr<PendingSignIn> pending, std::function<void()> work) {
  std::list<Attempt> finished;
  base::Result<void> started;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return base::fail("the daemon is stopping");
    // The next position is taken before the splice, since a spliced node's iterator walks the
    // other list afterwards.
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), attempts_, it);
      it = next;
    }
    // The thread keeps a reference to this element. List nodes stay at their address through
    // splice and swap, which a vector's elements would not.
    auto& attempt = attempts_.emplace_back();
    attempt.pending = std::move(pending);
    auto thread = base::start_thread([&attempt, work = std::move(work)] {
      work();
      attempt.done = true;
    });
    if (thread) {
      // Stored while the lock is still held, so stop never finds an attempt whose thread is not
      // yet in place.
      attempt.thread = std::move(*thread);
    } else {
      attempts_.pop_back();
      started = std::move(thread).error();
    }
  }
  // Joined outside the lock, so other callers need not wait for these threads to exit. This also
  // happens when the new thread could not be started.
  for (auto& attempt : finished) attempt.thread.join();
  return started;
}

void Attempts::stop() {
  std::list<Attempt> all;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The flag and the swap share one lock: a concurrent start is either in the list taken here or
    // refused.
    all.swap(attempts_);
  }
  // All are cancelled before the first join, so the attempts wind down side by side rather than
  // one after another.
  for (auto& attempt : all) {
    if (attempt.pending && !attempt.done) attempt.pending->cancel();
  }
  for (auto& attempt : all) attempt.thread.join();
}

bool Attempts::wait_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      bool idle = true;
      for (const auto& attempt : attempts_) idle = idle && attempt.done;
      if (idle) return true;
    }
    // Tested after the list, so a zero limit still gets one look. With 25 ms and an attempt that
    // keeps running, the looks come at about 0, 10, 20 and 30 ms, and the last returns false.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orbrandd
