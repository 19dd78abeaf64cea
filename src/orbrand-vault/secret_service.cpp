// The vault on the freedesktop Secret Service, through libsecret.
//
// The calls are the ones libsecret's password functions make (lookup, store into the default
// collection, clear), on a service object of the vault's own, waited for on a main context of
// the vault's own with a deadline. libsecret's synchronous password calls will not do: they use
// a service object cached for the whole process whose bus connection stays closed for good once
// the bus went away (and GLib ends the process when that connection closes), and a call cancelled
// during an unlock prompt never returns.
//
// Every call holds one process-wide mutex: the context, the connection and the service object
// are shared by all vaults, and only the holder iterates the context.

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "orbrand_vault/vault.hpp"

namespace orbrand_vault {

namespace {

using Clock = std::chrono::steady_clock;

// Matched on the two attributes alone, so items other programs stored with them are found too.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "no.orbrand.Vault";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// libsecret names the schema of the items it stores in this attribute.
constexpr const char* schema_attribute = "xdg:schema";

// Guards `shared`; held for the whole of every call.
std::timed_mutex libsecret_mutex;

struct Shared {
  // Every callback of the calls below, and the signals of the objects they make, are delivered
  // here, and only while a call waits.
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  ::SecretService* service = nullptr;
  std::string address_setting;  // DBUS_SESSION_BUS_ADDRESS when the connection was made

  // Lets go of a connection that closed: GLib's session bus connection is shared by the whole
  // process and made anew only once nothing holds the old one.
  void drop() {
    if (service != nullptr) {
      g_object_run_dispose(G_OBJECT(service));
      g_clear_object(&service);
    }
    // Pending deliveries (the "closed" signal among them) hold the connection too.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_clear_object(&connection);
  }
};
Shared shared;

std::string bus_address_setting() {
  const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return value != nullptr ? value : "";
}

base::Error error_of(GError* error) {
  // A remote error's message starts with "GDBus.Error:<name>: "; the rest is the service's text.
  g_dbus_error_strip_remote_error(error);
  base::Error e(error->message);
  g_error_free(error);
  return e;
}

// D-Bus strings are UTF-8 without NUL; anything else would name another item, or none.
base::Result<void> check_names(std::string_view service, std::string_view account) {
  for (std::string_view name : {service, account})
    if (name.find('\0') != std::string_view::npos || !base::utf8::is_valid(name))
      return base::fail("a keyring item's service and account must be UTF-8 text without NUL characters");
  return {};
}

// An item another program stored with exactly our two attributes (and perhaps its own schema
// name): the item `set` takes over.
bool stored_by_another_program(SecretItem* item) {
  GHashTable* attributes = secret_item_get_attributes(item);
  const auto* schema_name = static_cast<const char*>(g_hash_table_lookup(attributes, schema_attribute));
  const bool ours = schema_name != nullptr && std::strcmp(schema_name, schema()->name) == 0;
  const guint others = g_hash_table_size(attributes) - (schema_name != nullptr ? 1 : 0);
  g_hash_table_unref(attributes);
  return !ours && others == 2;
}

// The result of one asynchronous call. A call given up at its deadline leaves its waiter to the
// callback, which may come during a later call's wait, or never.
struct Waiter {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  auto* waiter = static_cast<Waiter*>(data);
  if (waiter->abandoned) {
    delete waiter;
    return;
  }
  waiter->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Owns a GAsyncResult.
struct Finished {
  GAsyncResult* result;
  explicit Finished(GAsyncResult* r) : result(r) {}
  ~Finished() { g_object_unref(result); }
  Finished(const Finished&) = delete;
  Finished& operator=(const Finished&) = delete;
};

}  // namespace

// One operation on one item: the mutex taken and the shared context made this thread's default
// until it ends, every wait bounded by one deadline.
class SecretService::Call {
 public:
  Call(std::chrono::milliseconds timeout, std::string_view service, std::string_view account)
      : service_(service),
        account_(account),
        attributes_(g_hash_table_new(g_str_hash, g_str_equal)),
        timeout_(timeout),
        deadline_(Clock::now() + timeout),
        lock_(libsecret_mutex, std::defer_lock),
        cancellable_(g_cancellable_new()) {
    g_hash_table_insert(attributes_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(attributes_, const_cast<char*>("account"), account_.data());
  }
  ~Call() {
    if (pushed_) g_main_context_pop_thread_default(shared.context);
    g_object_unref(cancellable_);
    g_hash_table_unref(attributes_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  // The item's two attributes, as libsecret's calls take them.
  GHashTable* attributes() const { return attributes_; }

  // The Secret Service, reached anew when there is none or its bus went away.
  base::Result<::SecretService*> begin() {
    TRY(check_names(service_, account_));
    if (!lock_.try_lock_until(deadline_)) return timed_out();
    if (shared.context == nullptr) shared.context = g_main_context_new();
    g_main_context_push_thread_default(shared.context);
    pushed_ = true;
    // Deliveries that came since the last call: late callbacks, signals, a closed connection.
    while (g_main_context_iteration(shared.context, FALSE)) {
    }
    const std::string setting = bus_address_setting();
    if (shared.connection != nullptr &&
        (g_dbus_connection_is_closed(shared.connection) || setting != shared.address_setting))
      shared.drop();
    GError* error = nullptr;
    if (shared.connection == nullptr) {
      // Made while the shared context is this thread's default, so its "closed" signal is
      // delivered there and nowhere that never runs.
      const Finished got(TRY(wait([](GCancellable* c, GAsyncReadyCallback done, gpointer waiter) {
        g_bus_get(G_BUS_TYPE_SESSION, c, done, waiter);
      })));
      shared.connection = g_bus_get_finish(got.result, &error);
      if (shared.connection == nullptr) return error_of(error);
      g_dbus_connection_set_exit_on_close(shared.connection, FALSE);
      shared.address_setting = setting;
    }
    // A call given up during an unlock prompt keeps the old connection alive inside libsecret,
    // and GLib hands that one out again.
    if (g_dbus_connection_is_closed(shared.connection))
      return base::fail("the connection to the session bus was lost; Orbrand must restart to reach the keyring");
    if (shared.service == nullptr) {
      const Finished opened(TRY(wait([](GCancellable* c, GAsyncReadyCallback done, gpointer waiter) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, done, waiter);
      })));
      shared.service = secret_service_open_finish(opened.result, &error);
      if (shared.service == nullptr) return error_of(error);
    }
    return shared.service;
  }

  // Starts an asynchronous call with `start(cancellable, callback, data)` and runs the shared
  // context until it finishes or the deadline passes.
  template <class Start>
  base::Result<GAsyncResult*> wait(Start start) {
    auto* waiter = new Waiter;
    start(cancellable_, &on_done, waiter);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    bool late = left.count() <= 0;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
    g_source_set_callback(timer, &on_deadline, &late, nullptr);
    g_source_attach(timer, shared.context);
    while (waiter->result == nullptr && !late) g_main_context_iteration(shared.context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (waiter->result == nullptr) {
      // Dismisses a prompt the keyring shows; the call may still report back later.
      waiter->abandoned = true;
      g_cancellable_cancel(cancellable_);
      return timed_out();
    }
    GAsyncResult* result = waiter->result;
    delete waiter;
    return result;
  }

 private:
  base::Error timed_out() const {
    return base::Error("the keyring did not answer within " + std::to_string(timeout_.count()) +
                       " ms (is it locked?)");
  }

  std::string service_;
  std::string account_;
  GHashTable* attributes_;  // points into service_ and account_
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  std::unique_lock<std::timed_mutex> lock_;
  GCancellable* cancellable_;
  bool pushed_ = false;
};

base::Result<std::optional<std::string>> SecretService::get(std::string_view service,
                                                            std::string_view account) {
  Call call(timeout_, service, account);
  ::SecretService* secret_service = TRY(call.begin());
  const Finished found(TRY(call.wait([&](GCancellable* c, GAsyncReadyCallback done, gpointer waiter) {
    secret_service_lookup(secret_service, schema(), call.attributes(), c, done, waiter);
  })));
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_finish(secret_service, found.result, &error);
  if (error != nullptr) return error_of(error);
  if (value == nullptr) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string text(data, length);
  secret_value_unref(value);
  // Another program may have stored any bytes under these attributes; a repaired or cut text
  // would be a wrong secret.
  if (!base::utf8::is_valid(text))
    return base::fail("the keyring item of service " + call.service() + " and account " + call.account() +
                      " is not UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

base::Result<void> SecretService::set(std::string_view service, std::string_view account,
                                      std::string_view value) {
  Call call(timeout_, service, account);
  const std::string label = "Orbrand: " + call.service() + " (" + call.account() + ")";
  ::SecretService* secret_service = TRY(call.begin());
  // Given with its length, so a NUL character in the text is kept.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  auto stored = call.wait([&](GCancellable* c, GAsyncReadyCallback done, gpointer waiter) {
    secret_service_store(secret_service, schema(), call.attributes(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                         secret, c, done, waiter);
  });
  secret_value_unref(secret);
  GError* error = nullptr;
  {
    const Finished finished(TRY(std::move(stored)));
    secret_service_store_finish(secret_service, finished.result, &error);
    if (error != nullptr) return error_of(error);
  }

  // The keyring replaces only an item with the same schema name; one that another program
  // stored under our two attributes would stay beside ours, and `get` could find its old value.
  const std::string removing = "removing an older item of " + call.service() + " and " + call.account();
  GList* items = nullptr;
  {
    const Finished searched(TRY_CONTEXT(removing, call.wait([&](GCancellable* c, GAsyncReadyCallback done,
                                                                 gpointer waiter) {
      secret_service_search(secret_service, schema(), call.attributes(), SECRET_SEARCH_ALL, c, done, waiter);
    })));
    items = secret_service_search_finish(secret_service, searched.result, &error);
    if (error != nullptr) return error_of(error).context(removing);
  }
  base::Result<void> outcome;
  for (GList* at = items; at != nullptr && outcome.ok(); at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (!stored_by_another_program(item)) continue;
    auto deleted = call.wait([&](GCancellable* c, GAsyncReadyCallback done, gpointer waiter) {
      secret_item_delete(item, c, done, waiter);
    });
    if (!deleted.ok()) {
      outcome = std::move(deleted).error().context(removing);
      break;
    }
    const Finished finished(*deleted);
    secret_item_delete_finish(item, finished.result, &error);
    if (error != nullptr) outcome = error_of(error).context(removing);
  }
  g_list_free_full(items, g_object_unref);
  return outcome;
}

base::Result<void> SecretService::delete_(std::string_view service, std::string_view account) {
  Call call(timeout_, service, account);
  ::SecretService* secret_service = TRY(call.begin());
  const Finished cleared(TRY(call.wait([&](GCancellable* c, GAsyncReadyCallback done, gpointer waiter) {
    secret_service_clear(secret_service, schema(), call.attributes(), c, done, waiter);
  })));
  GError* error = nullptr;
  // False without an error means nothing was removed, which is success here.
  secret_service_clear_finish(secret_service, cleared.result, &error);
  if (error != nullptr) return error_of(error);
  return {};
}

}  // namespace orbrand_vault
