// The Secret Service backend, built as the module libplorin-keychain.so (never linked into the
// program) and reached through `plorin_keychain_create`. Items use the generic schema with the
// attributes "service" and "account" and are matched on those attributes only, so items other
// programs stored under the same attributes are found too.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/keychain.hpp"

namespace keychain {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

GHashTable* attributes(const std::string& service, const std::optional<std::string>& account) {
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(a, g_strdup("service"), g_strdup(service.c_str()));
  if (account) g_hash_table_insert(a, g_strdup("account"), g_strdup(account->c_str()));
  return a;
}

std::string described(GError* error) {
  std::string m = error && error->message ? error->message : "unknown error";
  return "Secret Service: " + m;
}

// One call, run on a thread of its own so that the caller can stop waiting: D-Bus may take its
// own 25 s (or, for an unlock prompt nobody answers, forever). On time-out the call is
// cancelled and its thread finishes on its own; the shared state outlives whichever ends last.
template <class Result>
struct Pending {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<Result> result;
  GCancellable* cancellable = g_cancellable_new();
  ~Pending() { g_object_unref(cancellable); }
};

template <class Result, class Body>
Result bounded(std::chrono::milliseconds wait, Body body) {
  auto pending = std::make_shared<Pending<Result>>();
  try {
    std::thread([pending, body = std::move(body)]() mutable {
      Result r = body(pending->cancellable);
      std::lock_guard lock(pending->mutex);
      pending->result.emplace(std::move(r));
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Result(std::unexpected(Failure{false, "Secret Service: no thread for the call"}));
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done_cv.wait_for(lock, wait, [&] { return pending->done; })) {
    g_cancellable_cancel(pending->cancellable);
    return Result(std::unexpected(Failure{
        false, "Secret Service did not answer within " + std::to_string(wait.count()) + " ms",
        true}));
  }
  return std::move(*pending->result);
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<void, Failure> set(std::string_view service, std::string_view account,
                                   std::string_view secret,
                                   std::chrono::milliseconds wait) override {
    using R = std::expected<void, Failure>;
    return bounded<R>(wait, [service = std::string(service), account = std::string(account),
                             secret = std::string(secret)](GCancellable* cancel) mutable -> R {
      GError* error = nullptr;
      GHashTable* attrs = attributes(service, account);
      const std::string label = service + " " + account;
      const gboolean ok = secret_password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), secret.c_str(), cancel,
                                                      &error);
      g_hash_table_unref(attrs);
      // The copy of the secret is wiped before its memory goes back.
      std::memset(secret.data(), 0, secret.size());
      if (!ok) {
        R r = std::unexpected(Failure{false, described(error)});
        g_clear_error(&error);
        return r;
      }
      return {};
    });
  }

  std::expected<std::string, Failure> lookup(std::string_view service,
                                             std::optional<std::string_view> account,
                                             std::chrono::milliseconds wait) override {
    using R = std::expected<std::string, Failure>;
    std::optional<std::string> acc;
    if (account) acc.emplace(*account);
    return bounded<R>(wait, [service = std::string(service), acc](GCancellable* cancel) -> R {
      GError* error = nullptr;
      GHashTable* attrs = attributes(service, acc);
      gchar* found = secret_password_lookupv_sync(schema(), attrs, cancel, &error);
      g_hash_table_unref(attrs);
      if (error) {
        R r = std::unexpected(Failure{false, described(error)});
        g_clear_error(&error);
        if (found) secret_password_free(found);
        return r;
      }
      if (!found) return std::unexpected(Failure{true, "no such item"});
      std::string value(found);
      secret_password_free(found);  // wipes it
      return value;
    });
  }

  std::expected<void, Failure> remove(std::string_view service, std::string_view account,
                                      std::chrono::milliseconds wait) override {
    using R = std::expected<void, Failure>;
    return bounded<R>(wait, [service = std::string(service),
                             account = std::string(account)](GCancellable* cancel) -> R {
      GError* error = nullptr;
      GHashTable* attrs = attributes(service, account);
      const gboolean removed = secret_password_clearv_sync(schema(), attrs, cancel, &error);
      g_hash_table_unref(attrs);
      if (error) {
        R r = std::unexpected(Failure{false, described(error)});
        g_clear_error(&error);
        return r;
      }
      if (!removed) return std::unexpected(Failure{true, "no such item"});
      return {};
    });
  }
};

}  // namespace
}  // namespace keychain

extern "C" __attribute__((visibility("default"))) keychain::Keychain* plorin_keychain_create(
    char* error, std::size_t error_size) {
  try {
    return new keychain::SecretServiceKeychain();
  } catch (const std::exception& e) {
    if (error && error_size) std::snprintf(error, error_size, "%s", e.what());
    return nullptr;
  }
}
