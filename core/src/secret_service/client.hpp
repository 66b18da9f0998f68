// The one way the core talks to the freedesktop Secret Service: a service
// proxy whose every prompt is refused, opened afresh per operation and bound
// to the encrypted transfer session. libsecret's convenience calls unlock
// collections, show prompts and fall back to a plain session; nothing here
// does any of that, so no caller can unlock a collection, put a dialog in
// front of a locked screen or move a secret in the clear over the bus.
//
// Thread safety: a Connection belongs to one call on one thread.
#pragma once

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/result.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo_core::secret_service {

// One short word per kind of service failure: "crypto", "locked", "value",
// "interface", "dbus" or "other".
std::string_view reason_of(const GError* e);

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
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
  ~Connection();

  // The failure's reason word when no Secret Service answers on the session
  // bus or it will not agree to the encrypted session ("crypto"); the caller
  // logs it in its own words.
  kelo::Result<void, std::string> open();

  SecretService* service() const { return service_; }

 private:
  SecretService* service_ = nullptr;
};

// The two attributes "service" and "username".
struct Attributes {
  std::string service;
  std::string username;
};

// Every item of every collection with the attributes, locked ones too; none
// is unlocked and no secret is loaded by the search. The error is the
// reason word.
kelo::Result<ItemList, std::string> search(SecretService* service, const Attributes& attrs);

// The first unlocked item in the service's order, and whether any matching
// item sits locked.
struct Matches {
  SecretItem* first_unlocked = nullptr;
  bool any_locked = false;
};
Matches first_unlocked(const ItemList& items);

// The secret of an unlocked item, in a wiping buffer; the reason word on
// failure.
kelo::Result<kelo::SecretBytes, std::string> read_secret(SecretItem* item);

// Why a store refused: the op that failed ("default_collection",
// "create_item") and the reason word; `locked_collection` when the default
// collection is locked (nothing is written rather than prompting).
struct StoreRefusal {
  std::string op;
  std::string reason;
  bool locked_collection = false;
};
// Creates (or replaces) the item in the default collection, content type
// "text/plain".
kelo::Result<void, StoreRefusal> store_item(SecretService* service, const Attributes& attrs,
                                            std::string_view label, std::span<const std::uint8_t> secret);

// Deletes every item found, unlocked ones first; each failed deletion's
// reason word, in order, and the rest are still tried.
std::vector<std::string> delete_items(const ItemList& items);

}  // namespace kelo_core::secret_service
