/*
 * Talks to the Secret Service through libsecret with a service subclass that answers prompts with
 * an error. A connection must open and prove its encrypted session first; its service pointer then
 * feeds the search and store functions. Search yields an owned list, from which callers borrow
 * items for reading or deletion. GLib errors are reduced to short reason words before they leave
 * these functions, so callers handle no GError.
 */
#include "secret_service/client.hpp"

#include <cstring>

namespace {

// --- A SecretService whose prompts are always refused --------------------

struct KeloNoPromptService {
  // GObject casts between a type and its parent by address alone, so the parent must stay the
  // first member.
  SecretService parent;
};
struct KeloNoPromptServiceClass {
  SecretServiceClass parent_class;
};

// The refusal is reported as SECRET_ERROR_IS_LOCKED, so an operation that ends in a refused prompt
// comes out of reason_of as "locked", just like a locked collection.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "prompt refused");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "prompt refused");
  // The task holds its own reference until the callback has been delivered, so this drops only the
  // one from g_task_new.
  g_object_unref(task);
}

// The task only ever carries an error, so propagating it returns null and hands that error to the
// caller.
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

extern "C" {
// Generates kelo_no_prompt_service_get_type, which open() passes to libsecret, and expects the
// init and class_init functions below under exactly these names.
G_DEFINE_TYPE(KeloNoPromptService, kelo_no_prompt_service, SECRET_TYPE_SERVICE)

static void kelo_no_prompt_service_init(KeloNoPromptService*) {}

static void kelo_no_prompt_service_class_init(KeloNoPromptServiceClass* klass) {
  auto* service_class = reinterpret_cast<SecretServiceClass*>(klass);
  // The sync, async and finish slots are replaced together; leaving one inherited would let that
  // call path reach libsecret's own prompt handling.
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}
}

namespace kelo_core::secret_service {

namespace {

constexpr const char* kEncryptedSession = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

std::unique_ptr<GHashTable, HashUnref> attribute_table(const Attributes& attrs) {
  // The table frees keys and values with g_free, so even the literal keys must be heap copies.
  std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(attrs.service.c_str()));
  g_hash_table_insert(table.get(), g_strdup("username"), g_strdup(attrs.username.c_str()));
  return table;
}

}  // namespace

// The returned view points at a literal, so it stays valid after the error is freed. Null is
// accepted because some libsecret calls return nothing without setting an error.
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

Connection::~Connection() {
  if (service_ != nullptr) g_object_unref(service_);
}

kelo::Result<void, std::string> Connection::open() {
  GError* raw = nullptr;
  // Stands as the answer when a step fails without setting an error.
  std::string reason = "dbus";
  // Not secret_service_get: that one is cached for the process and would
  // outlive this call.
  service_ =
      secret_service_open_sync(kelo_no_prompt_service_get_type(), nullptr, SECRET_SERVICE_NONE, nullptr, &raw);
  if (service_ != nullptr && secret_service_ensure_session_sync(service_, nullptr, &raw)) {
    const char* algorithms = secret_service_get_session_algorithms(service_);
    // A session can be established and still be unencrypted, so success depends on the negotiated
    // algorithm matching exactly; any other gives "crypto".
    if (algorithms != nullptr && std::strcmp(algorithms, kEncryptedSession) == 0) return {};
    reason = "crypto";
  } else if (raw != nullptr) {
    reason = std::string(reason_of(raw));
  }
  ErrorPtr owned(raw);
  return kelo::err(std::move(reason));
}

kelo::Result<ItemList, std::string> search(SecretService* service, const Attributes& attrs) {
  auto table = attribute_table(attrs);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(service, nullptr, table.get(), SECRET_SEARCH_ALL, nullptr, &raw);
  if (raw != nullptr) {
    ErrorPtr owned(raw);
    // A list delivered along with an error is released here. Finding nothing is no error: it gives
    // a successful, empty ItemList.
    g_list_free_full(items, g_object_unref);
    return kelo::err(std::string(reason_of(raw)));
  }
  return ItemList(items);
}

// The result borrows from the list and must not outlive it. The loop runs to the end so that later
// locked items still count: for unlocked A, locked B, unlocked C it gives A and any_locked true.
Matches first_unlocked(const ItemList& items) {
  Matches m;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item))
      m.any_locked = true;
    else if (m.first_unlocked == nullptr)
      m.first_unlocked = item;
  }
  return m;
}

kelo::Result<kelo::SecretBytes, std::string> read_secret(SecretItem* item) {
  GError* raw = nullptr;
  // The search loads no secrets, so the value has to be fetched here before it can be read.
  if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
    ErrorPtr owned(raw);
    return kelo::err(std::string(reason_of(raw)));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return kelo::err(std::string("other"));
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  kelo::SecretBytes out(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + len);
  // The bytes belong to the value, so this reference may go only after the output buffer has been
  // built.
  secret_value_unref(value);
  return out;
}

kelo::Result<void, StoreRefusal> store_item(SecretService* service, const Attributes& attrs, std::string_view label,
                                            std::span<const std::uint8_t> secret) {
  GError* raw = nullptr;
  std::unique_ptr<SecretCollection, ObjectUnref> collection(
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &raw));
  // With no collection behind the "default" alias, libsecret returns null without an error, and
  // the reason becomes "other".
  if (!collection) {
    ErrorPtr owned(raw);
    return kelo::err(StoreRefusal{"default_collection", std::string(reason_of(raw)), false});
  }
  // Checked before anything is created, so a locked collection is told apart by its flag. If it
  // locks after this check, the failure is reported under "create_item" with the flag false.
  if (secret_collection_get_locked(collection.get()))
    return kelo::err(StoreRefusal{"default_collection", "locked", true});
  auto table = attribute_table(attrs);
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), "text/plain");
  SecretItem* item = secret_item_create_sync(collection.get(), nullptr, table.get(), std::string(label).c_str(), value,
                                             SECRET_ITEM_CREATE_REPLACE, nullptr, &raw);
  // Released before the result is tested, so both outcomes drop the secret value.
  secret_value_unref(value);
  if (item == nullptr) {
    ErrorPtr owned(raw);
    return kelo::err(StoreRefusal{"create_item", std::string(reason_of(raw)), false});
  }
  g_object_unref(item);
  return {};
}

std::vector<std::string> delete_items(const ItemList& items) {
  std::vector<std::string> failures;
  // Two passes over the same list: false takes the unlocked items, true the locked ones. The lock
  // state is read afresh in each pass. For locked A and unlocked B, B is tried first, then A.
  for (bool locked : {false, true}) {
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (static_cast<bool>(secret_item_get_locked(item)) != locked) continue;
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item, nullptr, &raw)) {
        ErrorPtr owned(raw);
        failures.emplace_back(reason_of(raw));
      }
    }
  }
  return failures;
}

}  // namespace kelo_core::secret_service
