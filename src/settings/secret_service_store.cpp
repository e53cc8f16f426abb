// The desktop keyring on Linux: the freedesktop Secret Service (GNOME
// Keyring, KWallet, KeePassXC, ...) through libsecret.
#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "settings/secret_store.hpp"

namespace tandrel::settings {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// Asking the bus about the service is instant when a bus runs at all.
constexpr int kBusAskMs = 3000;

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "app.tandrel.Tandrel",
      SECRET_SCHEMA_NONE,
      {{"ship", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &kSchema;
}

// Every signal blocked in this thread while GLib runs here, so the threads
// it starts (its bus worker) inherit a mask that takes none: Ctrl-C and
// SIGTERM stay with the program's own handling.
class QuietSignals {
 public:
  QuietSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~QuietSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  QuietSignals(const QuietSignals&) = delete;
  QuietSignals& operator=(const QuietSignals&) = delete;

 private:
  sigset_t saved_{};
};

// Whether the keyring holds an item for `ship_url` that is locked; asks
// without unlocking anything, so no prompt comes up.
bool locked_item_for(const std::string& ship_url) {
  GHashTable* attributes = secret_attributes_build(schema(), "ship", ship_url.c_str(), nullptr);
  if (!attributes) return false;
  GError* error = nullptr;
  GList* items =
      secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) g_error_free(error);
  bool locked = false;
  for (GList* at = items; at; at = at->next) {
    if (secret_item_get_locked(SECRET_ITEM(at->data))) locked = true;
  }
  g_list_free_full(items, g_object_unref);
  return locked;
}

SecretError keyring_error(GError* error) {
  SecretError out{.kind = SecretError::Kind::Keyring,
                  .detail = error && error->message ? error->message : "no answer"};
  if (error) g_error_free(error);
  return out;
}

class SecretServiceStore final : public SecretStore {
 public:
  // Holds a reference to the session bus, which libsecret shares.
  explicit SecretServiceStore(GDBusConnection* bus) : bus_(bus) {}
  ~SecretServiceStore() override { g_object_unref(bus_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::string where() const override { return "the desktop keyring"; }

  std::expected<void, SecretError> store(const std::string& ship_url,
                                         const std::string& code) override {
    const std::string label = fmt::format("Tandrel access code for {}", ship_url);
    const QuietSignals quiet;
    GError* error = nullptr;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    code.c_str(), nullptr, &error, "ship", ship_url.c_str(),
                                    nullptr)) {
      return std::unexpected(keyring_error(error));
    }
    return {};
  }

  std::expected<std::optional<std::string>, SecretError> lookup(
      const std::string& ship_url) override {
    const QuietSignals quiet;
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &error, "ship", ship_url.c_str(), nullptr);
    if (error) return std::unexpected(keyring_error(error));
    if (!found) {
      // A locked item whose unlock prompt came to nothing looks like none.
      if (locked_item_for(ship_url)) {
        return std::unexpected(SecretError{.kind = SecretError::Kind::Locked, .detail = {}});
      }
      return std::nullopt;
    }
    std::string code(found);
    secret_password_free(found);  // wipes the memory it held
    return code;
  }

  std::expected<void, SecretError> clear(const std::string& ship_url) override {
    const QuietSignals quiet;
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "ship", ship_url.c_str(), nullptr);
    if (error) return std::unexpected(keyring_error(error));
    return {};
  }

 private:
  GDBusConnection* bus_;
};

// A session bus is named in the environment or sits at the usual place.
// Without one GLib would try to start a bus of its own, which a headless
// machine does not want.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat(fmt::format("{}/bus", runtime).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* answer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(answer), G_DBUS_CALL_FLAGS_NONE, kBusAskMs, nullptr, &error);
  if (error) g_error_free(error);
  return reply;
}

// A Secret Service runs on the bus, or the bus starts one when asked.
bool secrets_on(GDBusConnection* bus) {
  bool found = false;
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)")) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    found = has;
  }
  if (found) return true;
  if (GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::strcmp(name, kSecretsName) == 0) found = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  return found;
}

}  // namespace

std::unique_ptr<SecretStore> desktop_keyring() {
  if (const char* choice = std::getenv(kKeyringVariable);
      choice && std::strcmp(choice, "off") == 0) {
    return nullptr;
  }
  if (!session_bus_known()) return nullptr;
  const QuietSignals quiet;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return nullptr;
  }
  // GLib ends the process when the shared session bus goes away; a sync
  // must outlive the desktop's bus (its keyring calls then fail instead).
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (!secrets_on(bus)) {
    g_object_unref(bus);
    return nullptr;
  }
  return std::make_unique<SecretServiceStore>(bus);
}

}  // namespace tandrel::settings
