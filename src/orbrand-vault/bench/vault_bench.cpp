// The Secret Service vault's get and set against gnome-keyring on a private session bus, beside
// the floor a call to that service cannot go below: a D-Bus Peer.Ping to the same service on
// the same bus.

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string>

#include "orbrand_vault/vault.hpp"
#include "testing/keyring_session.hpp"
#include "testing/support.hpp"

namespace {

namespace programs = testing_support::keyring_programs;

// One keyring for the whole program, ended and reaped when it exits.
testing_support::KeyringSession* keyring() {
  static std::unique_ptr<testing_support::KeyringSession> session = [] {
    for (const char* program : {programs::dbus_run_session, programs::gnome_keyring_daemon, programs::dbus_send})
      if (!testing_support::have_program(program)) {
        std::fprintf(stderr, "missing %s\n", program);
        return std::unique_ptr<testing_support::KeyringSession>();
      }
    auto made = std::make_unique<testing_support::KeyringSession>();
    if (!made->ok()) {
      std::fprintf(stderr, "%s\n", made->error().c_str());
      made.reset();
    }
    return made;
  }();
  return session.get();
}

void BM_Ping(benchmark::State& state) {
  auto* session = keyring();
  if (session == nullptr) return state.SkipWithError("no keyring");
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session->address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    state.SkipWithError(error->message);
    g_error_free(error);
    return;
  }
  for (auto _ : state) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
      state.SkipWithError(error->message);
      g_error_free(error);
      break;
    }
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond);

void BM_Get(benchmark::State& state) {
  if (keyring() == nullptr) return state.SkipWithError("no keyring");
  orbrand_vault::SecretService vault;
  if (!vault.set("no.orbrand.claude", "oauth-token", std::string(108, 't')).ok())
    return state.SkipWithError("set failed");
  for (auto _ : state) {
    auto got = vault.get("no.orbrand.claude", "oauth-token");
    if (!got.ok() || !*got) return state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Get)->Unit(benchmark::kMicrosecond);

void BM_GetMissing(benchmark::State& state) {
  if (keyring() == nullptr) return state.SkipWithError("no keyring");
  orbrand_vault::SecretService vault;
  for (auto _ : state) {
    auto got = vault.get("no.orbrand.claude", "never-stored");
    if (!got.ok()) return state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GetMissing)->Unit(benchmark::kMicrosecond);

void BM_Set(benchmark::State& state) {
  if (keyring() == nullptr) return state.SkipWithError("no keyring");
  orbrand_vault::SecretService vault;
  std::size_t round = 0;
  for (auto _ : state) {
    if (!vault.set("no.orbrand.claude", "oauth-token", "token " + std::to_string(round++)).ok())
      return state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_Set)->Unit(benchmark::kMicrosecond);

}  // namespace
