// The keychain over the freedesktop Secret Service (libsecret as client).
//
// libsecret's convenience calls unlock collections and show prompts; this
// file uses only the lower-level calls without the unlock flags, and its
// service class refuses every prompt the daemon asks for, so no call here can
// unlock a collection or put a dialog in front of a locked screen.
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>

#include "kelo/log/log.hpp"
#include "kelo_core/vault_label.hpp"

namespace {

// --- A SecretService whose prompts are always refused --------------------

struct KeloNoPromptService {
  SecretService parent;
};
struct KeloNoPromptServiceClass {
  SecretServiceClass parent_class;
};

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "prompt refused");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "prompt refused");
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

extern "C" {
G_DEFINE_TYPE(KeloNoPromptService, kelo_no_prompt_service, SECRET_TYPE_SERVICE)

static void kelo_no_prompt_service_init(KeloNoPromptService*) {}

static void kelo_no_prompt_service_class_init(KeloNoPromptServiceClass* klass) {
  auto* service_class = reinterpret_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}
}

namespace kelo_core::vault_label {

namespace {

constexpr std::string_view kKeychainTarget = "kelo_core::vault_label::keychain";
constexpr const char* kEncryptedSession = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

LabelError keychain_error(LabelErrorKind k) { return LabelError{k}; }

// One short word per kind of service failure.
std::string_view reason_of(const GError* e) {
  if (e == nullptr) return "other";
  if (e->domain == SECRET_ERROR) {
    if (e->code == SECRET_ERROR_IS_LOCKED) return "locked";
    if (e->code == SECRET_ERROR_PROTOCOL) return "value";
    return "other";
  }
  if (e->domain == G_DBUS_ERROR) return "interface";
  if (e->domain == G_IO_ERROR) return "dbus";
  return "other";
}

void warn_failed(std::string_view op, std::string_view reason) {
  kelo::log::warn(kKeychainTarget, "vault-label Secret Service operation failed",
                  {{"stage", "vault_label_key"}, {"op", op}, {"reason", reason}});
}

void info_operation(std::string_view op, bool ok) {
  kelo::log::info(kKeychainTarget, "vault-label Secret Service operation",
                  {{"stage", "vault_label_key"}, {"op", op}, {"result", ok ? "ok" : "refused"}});
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

// One service proxy and one encrypted session of our own, dropped with it.
// (The session bus connection under it is the process's shared one:
// libsecret's service objects cannot be put on a connection of their own.)
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (service_ != nullptr) g_object_unref(service_);
  }

  // False when no Secret Service answers on the session bus, or it will
  // not agree to the encrypted session; the WARN is logged here.
  bool open() {
    GError* raw = nullptr;
    std::string reason = "dbus";
    // Not secret_service_get: that one is cached for the process and would
    // outlive this call.
    service_ = secret_service_open_sync(kelo_no_prompt_service_get_type(), nullptr, SECRET_SERVICE_NONE, nullptr,
                                        &raw);
    if (service_ != nullptr && secret_service_ensure_session_sync(service_, nullptr, &raw)) {
      const char* algorithms = secret_service_get_session_algorithms(service_);
      if (algorithms != nullptr && std::strcmp(algorithms, kEncryptedSession) == 0) return true;
      reason = "crypto";
    } else if (raw != nullptr) {
      reason = std::string(reason_of(raw));
    }
    ErrorPtr owned(raw);
    kelo::log::warn(kKeychainTarget,
                    "no Secret Service on this session bus; no label key can be stored or read (the "
                    "picker falls back to the neutral label)",
                    {{"stage", "vault_label_key"}, {"op", "connect"}, {"reason", reason}});
    return false;
  }

  SecretService* service() const { return service_; }

 private:
  SecretService* service_ = nullptr;
};

std::unique_ptr<GHashTable, HashUnref> attributes_for(const std::string& name) {
  std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(std::string(label_key_service()).c_str()));
  g_hash_table_insert(table.get(), g_strdup("username"), g_strdup(name.c_str()));
  return table;
}

// Every item of every collection with our two attributes, locked ones too;
// none is unlocked and no secret is loaded by the search.
kelo::Result<ItemList, std::string> search(SecretService* service, const std::string& name) {
  auto attrs = attributes_for(name);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(service, nullptr, attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  if (raw != nullptr) {
    ErrorPtr owned(raw);
    g_list_free_full(items, g_object_unref);
    return kelo::err(std::string(reason_of(raw)));
  }
  return ItemList(items);
}

}  // namespace

LabelResult<std::optional<kelo::SecretBytes>> SecretServiceKeychain::get(std::string_view name) const {
  Connection c;
  if (!c.open()) return kelo::err(keychain_error(LabelErrorKind::KeychainUnavailable));
  auto items = search(c.service(), std::string(name));
  if (!items) {
    warn_failed("search", items.error());
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  }
  bool locked_match = false;
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked_match = true;
      continue;
    }
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
      ErrorPtr owned(raw);
      warn_failed("get_secret", reason_of(raw));
      return kelo::err(keychain_error(LabelErrorKind::Backend));
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      warn_failed("get_secret", "other");
      return kelo::err(keychain_error(LabelErrorKind::Backend));
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    kelo::SecretBytes out(reinterpret_cast<const std::uint8_t*>(bytes),
                          reinterpret_cast<const std::uint8_t*>(bytes) + len);
    secret_value_unref(value);
    return std::optional<kelo::SecretBytes>(std::move(out));
  }
  if (locked_match) {
    kelo::log::warn(kKeychainTarget,
                    "the Secret Service holds this label key but its collection is locked; the picker "
                    "falls back to the neutral label for this launch",
                    {{"stage", "vault_label_key"}, {"event", "label_key_locked"}});
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  }
  return std::optional<kelo::SecretBytes>();
}

LabelResult<void> SecretServiceKeychain::store(std::string_view name, std::span<const std::uint8_t> secret) const {
  Connection c;
  if (!c.open()) {
    info_operation("store", false);
    return kelo::err(keychain_error(LabelErrorKind::KeychainUnavailable));
  }
  auto refused = [] {
    info_operation("store", false);
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  };
  GError* raw = nullptr;
  std::unique_ptr<SecretCollection, ObjectUnref> collection(
      secret_collection_for_alias_sync(c.service(), "default", SECRET_COLLECTION_NONE, nullptr, &raw));
  if (!collection) {
    ErrorPtr owned(raw);
    warn_failed("default_collection", reason_of(raw));
    return refused();
  }
  if (secret_collection_get_locked(collection.get())) {
    kelo::log::warn(kKeychainTarget,
                    "the default collection is locked; refusing to write the label key rather than "
                    "prompting in front of a locked screen",
                    {{"stage", "vault_label_key"}, {"op", "store"}, {"reason", "locked"}});
    return refused();
  }
  auto attrs = attributes_for(std::string(name));
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "text/plain");
  SecretItem* item = secret_item_create_sync(collection.get(), nullptr, attrs.get(),
                                             std::string(kItemLabel).c_str(), value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &raw);
  secret_value_unref(value);
  if (item == nullptr) {
    ErrorPtr owned(raw);
    warn_failed("create_item", reason_of(raw));
    return refused();
  }
  g_object_unref(item);
  info_operation("store", true);
  return {};
}

LabelResult<void> SecretServiceKeychain::remove(std::string_view name) const {
  Connection c;
  if (!c.open()) {
    info_operation("delete", false);
    return kelo::err(keychain_error(LabelErrorKind::KeychainUnavailable));
  }
  auto items = search(c.service(), std::string(name));
  if (!items) {
    warn_failed("search", items.error());
    info_operation("delete", false);
    return kelo::err(keychain_error(LabelErrorKind::Backend));
  }
  bool failed = false;
  for (bool locked : {false, true}) {
    for (GList* l = items->get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (static_cast<bool>(secret_item_get_locked(item)) != locked) continue;
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &raw)) {
        ErrorPtr owned(raw);
        warn_failed("delete", reason_of(raw));
        failed = true;
      }
    }
  }
  info_operation("delete", !failed);
  if (failed) return kelo::err(keychain_error(LabelErrorKind::Backend));
  return {};
}

}  // namespace kelo_core::vault_label
