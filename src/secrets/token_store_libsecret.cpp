// The token entry over libsecret: one item whose attributes "service" and "username" hold the
// two fixed names. Reaching the Secret Service stands for making the entry, so an absent bus or
// provider reads "opening keyring entry".
// The read uses libsecret's object-path calls, which its headers keep behind this switch.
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
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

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

// Every item matching the entry, unlocked.
ItemList find_items(const TokenEntry& entry) {
  GError* error = nullptr;
  const int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  GList* items =
      secret_service_search_sync(entry.service.get(), token_schema(), entry.attributes.get(),
                                 static_cast<SecretSearchFlags>(flags), nullptr, &error);
  if (error) {
    g_list_free_full(items, g_object_unref);
    throw_gerror(error, "searching the keyring failed");
  }
  return ItemList(items);
}

}  // namespace

// By object paths, with no proxy per item: two calls to the Secret Service (the search and
// the secret) on every read, which the pages' timer polls make every few seconds.
std::optional<std::string> read_bearer_token() {
  TokenEntry entry = token_entry();
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(entry.service.get(), token_schema(),
                                                 entry.attributes.get(), nullptr, &unlocked,
                                                 &locked, &error))
    throw_gerror(error, "searching the keyring failed");
  std::unique_ptr<gchar*, decltype(&g_strfreev)> unlocked_paths(unlocked, g_strfreev);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> locked_paths(locked, g_strfreev);
  const guint unlocked_count = unlocked ? g_strv_length(unlocked) : 0;
  const guint locked_count = locked ? g_strv_length(locked) : 0;
  if (unlocked_count + locked_count == 0) return std::nullopt;
  if (unlocked_count + locked_count > 1) throw Error("several keyring items match the token entry");

  std::string path = unlocked_count ? unlocked[0] : locked[0];
  if (!unlocked_count) {
    const gchar* to_unlock[] = {locked[0], nullptr};
    gchar** now_unlocked = nullptr;
    const gint count = secret_service_unlock_dbus_paths_sync(entry.service.get(), to_unlock,
                                                             nullptr, &now_unlocked, &error);
    g_strfreev(now_unlocked);
    if (error) throw_gerror(error, "unlocking the keyring failed");
    if (count < 1) throw Error("the keyring item holding the token is locked");
  }
  std::unique_ptr<SecretValue, ValueUnref> value(secret_service_get_secret_for_dbus_path_sync(
      entry.service.get(), path.c_str(), nullptr, &error));
  if (error) throw_gerror(error, "reading the token failed");
  if (!value) throw Error("the keyring item holding the token is locked");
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
    GError* error = nullptr;
    // Rewrite the one existing item wherever it lives, so that no second copy appears in
    // another collection; otherwise create it in the default collection.
    ItemList items = find_items(entry);
    if (items && !items->next) {
      if (!secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(), nullptr,
                                       &error))
        throw_gerror(error, "writing the token failed");
      return;
    }
    if (!secret_service_store_sync(entry.service.get(), token_schema(), entry.attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, kItemLabel, value.get(), nullptr,
                                   &error))
      throw_gerror(error, "writing the token failed");
  });
}

void delete_token() {
  TokenEntry entry = token_entry();
  GError* error = nullptr;
  // FALSE without an error means nothing matched, which counts as success.
  if (!secret_service_clear_sync(entry.service.get(), token_schema(), entry.attributes.get(),
                                 nullptr, &error) &&
      error)
    throw_gerror(error, "deleting the token failed");
}

}  // namespace agent::secrets
