// The token entry over libsecret: one item whose attributes "service" and "username" hold the
// two fixed names. Reaching the Secret Service stands for making the entry, so an absent bus or
// provider reads "opening keyring entry".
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

// Every item matching the entry, unlocked, with secrets loaded when asked.
ItemList find_items(const TokenEntry& entry, bool load_secrets) {
  GError* error = nullptr;
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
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

std::optional<std::string> read_bearer_token() {
  TokenEntry entry = token_entry();
  ItemList items = find_items(entry, true);
  if (!items) return std::nullopt;
  if (items->next) throw Error("several keyring items match the token entry");
  auto* item = static_cast<SecretItem*>(items->data);
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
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
    ItemList items = find_items(entry, false);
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
