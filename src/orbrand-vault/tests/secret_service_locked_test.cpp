// A locked keyring whose unlock prompt nobody answers. A program of its own: libsecret keeps the
// call given up at its deadline, and with it that bus connection, for the rest of the process.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "orbrand_vault/vault.hpp"
#include "testing/keyring_session.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_vault::SecretService;
using testing_support::KeyringOptions;
using testing_support::KeyringSession;

// Owns the names of the keyring's prompters on a bus and never answers a call: an unlock prompt
// that nobody answers.
class SilentPrompter {
 public:
  explicit SilentPrompter(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      error_ = error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(connection_, &drop_calls, nullptr, nullptr);
    for (const char* name : {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"}) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
          nullptr, &error);
      if (reply == nullptr) {
        error_ = error->message;
        g_error_free(error);
        return;
      }
      g_variant_unref(reply);
    }
  }
  ~SilentPrompter() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  SilentPrompter(const SilentPrompter&) = delete;
  SilentPrompter& operator=(const SilentPrompter&) = delete;
  const std::string& error() const { return error_; }

 private:
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  std::string error_;
};

TEST(SecretServiceLocked, AnUnansweredUnlockPromptFailsWithinTheTimeout) {
  REQUIRE_KEYRING_PROGRAMS();
  const auto folder = KeyringSession::make_folder();
  ASSERT_FALSE(folder.empty());
  {
    // The first session makes the login keyring and an item in it.
    KeyringSession first(KeyringOptions{.unlock = true, .folder = folder});
    ASSERT_TRUE(first.ok()) << first.error();
    SecretService vault;
    MUST(vault.set("no.orbrand.claude", "oauth-token", "locked away"));
  }
  {
    KeyringSession locked(KeyringOptions{.unlock = false, .folder = folder});
    ASSERT_TRUE(locked.ok()) << locked.error();
    SilentPrompter prompter(locked.address());
    ASSERT_EQ(prompter.error(), "");
    SecretService vault(2s);
    const auto started = std::chrono::steady_clock::now();
    const auto got = vault.get("no.orbrand.claude", "oauth-token");
    ASSERT_FALSE(got.ok()) << (got.value() ? **got : "none");
    EXPECT_EQ(got.error().to_string(), "the keyring did not answer within 2000 ms (is it locked?)");
    // gnome-keyring 42 may itself fail on a second unlock while the first prompt is still
    // open; either way the call ends with an error, in bounded time.
    const auto stored = vault.set("no.orbrand.claude", "oauth-token", "new");
    EXPECT_FALSE(stored.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
