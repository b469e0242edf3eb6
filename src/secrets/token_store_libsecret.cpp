// The token entry over libsecret: one item whose attributes "service" and "username" hold the
// two fixed names. Reaching the Secret Service stands for making the entry, so an absent bus or
// provider reads "opening keyring entry".
// Items are found by object path, with the locked ones apart and never unlocked; libsecret's
// headers keep those calls behind this switch.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>

#include "core/error.h"
#include "core/gerror.h"
#include "core/utf8.h"
#include "secrets/token_store.h"

namespace agent::secrets {
namespace {

constexpr const char* kItemLabel = "Pelmitrax desktop agent API token";

const SecretSchema* token_schema() {
  // Matched by attributes only, so an item written by another client with the same two names
  // is the same entry.
  static const SecretSchema schema = {"com.pelmitrax.DesktopAgent.Token",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;

struct TokenEntry {
  ServicePtr service;
  AttributesPtr attributes;
};

TokenEntry token_entry() {
  return with_context("opening keyring entry", [] {
    GError* error = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) throw_gerror(error, "the Secret Service cannot be reached");
    AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(kTokenService));
    g_hash_table_insert(attributes.get(), const_cast<char*>("username"),
                        const_cast<char*>(kTokenUser));
    return TokenEntry{std::move(service), std::move(attributes)};
  });
}

// libsecret's failures; a refusal because the object is locked reads as the locked error.
[[noreturn]] void throw_secret_error(GError* error, const char* fallback) {
  if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    g_error_free(error);
    throw Error(kKeyringLocked);
  }
  throw_gerror(error, fallback);
}

using PathList = std::unique_ptr<gchar*, decltype(&g_strfreev)>;

// The object paths of the matching items, the locked ones apart. A Secret Service lists the
// locked matches of a search too, so no match at all is no entry, locked collections included.
struct ItemPaths {
  PathList unlocked{nullptr, g_strfreev};
  PathList locked{nullptr, g_strfreev};
  guint unlocked_count = 0;
  guint locked_count = 0;
  guint count() const { return unlocked_count + locked_count; }
};

// Never unlocks: unlocking is what raises the desktop's prompt.
ItemPaths find_item_paths(const TokenEntry& entry) {
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(entry.service.get(), token_schema(),
                                                 entry.attributes.get(), nullptr, &unlocked,
                                                 &locked, &error))
    throw_secret_error(error, "searching the keyring failed");
  ItemPaths paths;
  paths.unlocked.reset(unlocked);
  paths.locked.reset(locked);
  paths.unlocked_count = unlocked ? g_strv_length(unlocked) : 0;
  paths.locked_count = locked ? g_strv_length(locked) : 0;
  return paths;
}

}  // namespace

// By object paths, with no proxy per item: two calls to the Secret Service (the search and
// the secret) on every read, which the pages' timer polls make every few seconds.
std::optional<std::string> read_bearer_token() {
  TokenEntry entry = token_entry();
  ItemPaths paths = find_item_paths(entry);
  if (paths.count() == 0) return std::nullopt;
  if (paths.count() > 1) throw Error("several keyring items match the token entry");
  if (paths.locked_count) throw Error(kKeyringLocked);
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(secret_service_get_secret_for_dbus_path_sync(
      entry.service.get(), paths.unlocked.get()[0], nullptr, &error));
  if (error) throw_secret_error(error, "reading the token failed");
  // No secret and no error: the item was locked after the search.
  if (!value) throw Error(kKeyringLocked);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string token(bytes ? bytes : "", bytes ? length : 0);
  if (!utf8::is_valid(token)) throw Error("the stored token is not valid UTF-8 text");
  return token;
}

void store_token(const std::string& token) {
  TokenEntry entry = token_entry();
  with_context("storing token in keyring", [&] {
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    ItemPaths paths = find_item_paths(entry);
    // A locked copy would come back in place of the new token once its collection is unlocked.
    if (paths.locked_count) throw Error(kKeyringLocked);
    GError* error = nullptr;
    // Rewrite the one existing item wherever it lives, so that no second copy appears in
    // another collection; otherwise create it in the default collection.
    if (paths.unlocked_count == 1) {
      std::unique_ptr<SecretItem, ObjectUnref> item(secret_item_new_for_dbus_path_sync(
          entry.service.get(), paths.unlocked.get()[0], SECRET_ITEM_NONE, nullptr, &error));
      if (!item) throw_secret_error(error, "writing the token failed");
      if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error))
        throw_secret_error(error, "writing the token failed");
      return;
    }
    // libsecret would meet a locked default collection with the unlock prompt.
    std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
        entry.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) throw_secret_error(error, "finding the default keyring failed");
    if (collection && secret_collection_get_locked(collection.get())) throw Error(kKeyringLocked);
    if (!secret_service_store_sync(entry.service.get(), token_schema(), entry.attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, kItemLabel, value.get(), nullptr,
                                   &error))
      throw_secret_error(error, "writing the token failed");
  });
}

void delete_token() {
  TokenEntry entry = token_entry();
  ItemPaths paths = find_item_paths(entry);
  // A locked copy would outlive the delete and read again once unlocked: delete none.
  if (paths.locked_count) throw Error(kKeyringLocked);
  for (guint i = 0; i < paths.unlocked_count; ++i) {
    GError* error = nullptr;
    if (secret_service_delete_item_dbus_path_sync(entry.service.get(), paths.unlocked.get()[i],
                                                  nullptr, &error))
      continue;
    // Deleted by another call since the search.
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
      g_error_free(error);
      continue;
    }
    throw_secret_error(error, "deleting the token failed");
  }
}

}  // namespace agent::secrets
