#pragma once
// What connecting a bot to an outside account asks of the services themselves: the Google and
// Microsoft sign-ins, the profile look-ups that name the signed-in account, the Mail check, and
// the checks of a pasted GitHub, Tavik Workspace or Vendra token. The engine reaches them only
// through `ConnectServices`; each operation that is not built into this daemon yet fails with a
// text naming it. The sign-ins run the loopback OAuth flow with the Google and Microsoft clients
// the daemon was started with; a missing client reads as "not set up".
//
// `Attempts` owns the threads on which sign-ins and Mail checks finish: every one is joined, a
// finished one at the next start and the rest when the owner stops (after their sign-ins were
// cancelled).

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "orbrand_connectors/oauth.hpp"

namespace orbrandd {

// The two sign-in providers.
enum class Provider { Google, Microsoft };

// What a finished sign-in hands back.
struct SignInTokens {
  std::string access;
  std::optional<std::string> refresh;  // none: the provider gave no lasting access
};

// A sign-in started in the user's browser, waiting for its loopback redirect.
class PendingSignIn {
 public:
  virtual ~PendingSignIn() = default;
  // The provider's sign-in page that the app opens.
  virtual const std::string& url() const = 0;
  // Waits for the redirect at most `limit` and exchanges its code for tokens.
  virtual base::Result<SignInTokens> finish(std::chrono::seconds limit) = 0;
  // Ends a wait in `finish` early with an error; called from another thread.
  virtual void cancel() {}
};

// One account of the Mail app: its name and its addresses.
struct MailAccount {
  std::string name;
  std::vector<std::string> addresses;
};

// A token with the address of the service it belongs to, when the pasted text named one.
struct PastedToken {
  std::optional<std::string> url;
  std::string token;
};

class ConnectServices {
 public:
  ConnectServices() = default;
  // The sign-in clients of the two providers; none: that provider's sign-in is not set up.
  ConnectServices(std::optional<orbrand_connectors::oauth::OAuthClient> google,
                  std::optional<orbrand_connectors::oauth::OAuthClient> microsoft);
  virtual ~ConnectServices() = default;

  const std::optional<orbrand_connectors::oauth::OAuthClient>& client(Provider provider) const {
    return provider == Provider::Google ? google_ : microsoft_;
  }

  // Whether the provider's sign-in client is set up.
  virtual bool has_client(Provider provider) const;
  // Starts a sign-in with the provider's client asking for the scopes.
  virtual base::Result<std::unique_ptr<PendingSignIn>> begin(Provider provider, const std::vector<std::string>& scopes);
  // The signed-in account's address, from the new access token.
  virtual base::Result<std::string> gmail_profile_address(const std::string& access);
  virtual base::Result<std::string> outlook_profile_address(const std::string& access);
  // Whether this system has a Mail app to ask at all.
  virtual bool mail_available() const;
  // The Mail app's accounts, or why they cannot be read.
  virtual base::Result<std::vector<MailAccount>> mail_accounts();
  // The login of the token's user.
  virtual base::Result<std::string> github_profile_login(const std::string& token);
  virtual base::Result<PastedToken> workspace_parse_pasted(const std::string& pasted);
  virtual base::Result<void> workspace_try_token(const std::string& token, const std::optional<std::string>& url);
  // The vault value of a Tavik Workspace link.
  virtual std::string workspace_secret(const PastedToken& link);
  virtual base::Result<PastedToken> vendra_parse_pasted(const std::string& pasted);
  // The account under which a Vendra token is connected.
  virtual base::Result<std::string> vendra_whoami(const std::string& url, const std::string& token);
  // The vault value of a Vendra link.
  virtual std::string vendra_secret(const std::string& url, const std::string& token);

 private:
  std::optional<orbrand_connectors::oauth::OAuthClient> google_;
  std::optional<orbrand_connectors::oauth::OAuthClient> microsoft_;
};

// Threads that finish a connection attempt, each with the sign-in it waits on (if any).
class Attempts {
 public:
  Attempts() = default;
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;
  ~Attempts() { stop(); }

  // Runs `work` on a thread of its own. Refused once stopped, and when no thread can be started.
  base::Result<void> start(std::shared_ptr<PendingSignIn> pending, std::function<void()> work);
  // Cancels the sign-ins still waiting and joins every thread; later starts are refused.
  void stop();
  // Waits, at most `limit`, until no attempt is running; whether none is.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Attempt {
    std::shared_ptr<PendingSignIn> pending;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  std::mutex mutex_;
  std::list<Attempt> attempts_;
  bool stopped_ = false;
};

}  // namespace orbrandd
