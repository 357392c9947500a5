// Command rows of the hosted database client: the page's cloud sync and owner check call the
// hosted database only through these. Without a client (the cloud not enabled in this build)
// every row but cloud_config answers "cloud: not configured" and touches neither the network
// nor the keychain.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "support/logging.hpp"
#include "tools/cloud_client.hpp"

namespace commands {
namespace {

using cloud_client::Client;

std::expected<Client*, std::string> client_of(const Call& c) {
  if (Client* client = c.app.states.try_get<Client>()) return client;
  return std::unexpected(std::string(cloud_client::kNotConfigured));
}

Reply failed(const Call& c, std::string error) {
  logging::event(logging::Level::Info, "cmd", "cloud call failed",
                 {{"cmd", std::string(c.name)}, {"error", error}});
  return std::unexpected(std::move(error));
}

template <class T>
Reply answer(const Call& c, std::expected<T, std::string> r) {
  if (!r) return failed(c, std::move(r.error()));
  if constexpr (std::is_void_v<T>) return nlohmann::json(nullptr);
  else return nlohmann::json(std::move(*r));
}

// A JSON object argument that may be absent (read as {}).
std::expected<nlohmann::json, std::string> object_or_empty(const Call& c, std::string_view key) {
  auto v = read_arg<std::optional<nlohmann::json>>(c, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return nlohmann::json::object();
  if (!(*v)->is_object()) return std::unexpected(args_error(c, key, type_error(**v, "an object")));
  return std::move(**v);
}

Reply cloud_config(const Call& c) {
  // Enabled means a client exists; the lists come from the same settings it was made from.
  if (const Client* client = c.app.states.try_get<Client>()) {
    auto out = cloud_client::config_json(client->settings());
    out["enabled"] = true;
    return out;
  }
  auto out = cloud_client::config_json(cloud_client::settings());
  out["enabled"] = false;
  return out;
}

Reply cloud_session(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto user = (*client)->session();
  if (!user) return failed(c, std::move(user.error()));
  return nlohmann::json{{"user", *user ? cloud_client::user_json(**user) : nlohmann::json(nullptr)}};
}

Reply cloud_sign_in(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto a = read_args(c, arg<std::string>("email"), arg<std::string>("password"));
  if (!a) return std::unexpected(a.error());
  auto& [email, password] = *a;
  auto user = (*client)->sign_in(email, std::move(password));
  if (!user) return failed(c, std::move(user.error()));
  return nlohmann::json{{"user", cloud_client::user_json(*user)}};
}

Reply cloud_sign_out(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  (*client)->sign_out();
  return nlohmann::json(nullptr);
}

Reply cloud_select(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto table = read_arg<std::string>(c, "table");
  if (!table) return std::unexpected(table.error());
  auto eq = object_or_empty(c, "eq");
  if (!eq) return std::unexpected(eq.error());
  auto rest = read_args(c, arg<std::optional<std::string>>("order"), arg<std::optional<std::uint32_t>>("limit"));
  if (!rest) return std::unexpected(rest.error());
  cloud_client::SelectQuery q{std::move(*table), std::move(*eq), std::move(std::get<0>(*rest)),
                              std::get<1>(*rest)};
  return answer(c, (*client)->select(q));
}

Reply cloud_upsert(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto a = read_args(c, arg<std::string>("table"), arg<nlohmann::json>("rows"),
                     arg<std::string>("onConflict"), arg<std::optional<bool>>("ignoreDuplicates"));
  if (!a) return std::unexpected(a.error());
  auto& [table, rows, on_conflict, ignore] = *a;
  return answer(c, (*client)->upsert(table, rows, on_conflict, ignore.value_or(false)));
}

Reply cloud_insert(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto a = read_args(c, arg<std::string>("table"), arg<nlohmann::json>("rows"));
  if (!a) return std::unexpected(a.error());
  auto& [table, rows] = *a;
  return answer(c, (*client)->insert(table, rows));
}

Reply cloud_update(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto a = read_args(c, arg<std::string>("table"), arg<nlohmann::json>("eq"), arg<nlohmann::json>("values"));
  if (!a) return std::unexpected(a.error());
  auto& [table, eq, values] = *a;
  return answer(c, (*client)->update(table, eq, values));
}

Reply cloud_delete(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto a = read_args(c, arg<std::string>("table"), arg<nlohmann::json>("eq"));
  if (!a) return std::unexpected(a.error());
  auto& [table, eq] = *a;
  return answer(c, (*client)->remove(table, eq));
}

Reply cloud_rpc(const Call& c) {
  auto client = client_of(c);
  if (!client) return std::unexpected(std::move(client.error()));
  auto name = read_arg<std::string>(c, "name");
  if (!name) return std::unexpected(name.error());
  auto args = object_or_empty(c, "args");
  if (!args) return std::unexpected(args.error());
  return answer(c, (*client)->rpc(*name, *args));
}

// Every row but cloud_config waits on the network (and the keychain); cloud_config is kept
// beside them so no cloud call ever queues behind the command thread.
constexpr CommandRow kCloudRows[] = {
    {"cloud_config", Mode::SyncLong, cloud_config},
    {"cloud_session", Mode::SyncLong, cloud_session},
    {"cloud_sign_in", Mode::SyncLong, cloud_sign_in},
    {"cloud_sign_out", Mode::SyncLong, cloud_sign_out},
    {"cloud_select", Mode::SyncLong, cloud_select},
    {"cloud_upsert", Mode::SyncLong, cloud_upsert},
    {"cloud_insert", Mode::SyncLong, cloud_insert},
    {"cloud_update", Mode::SyncLong, cloud_update},
    {"cloud_delete", Mode::SyncLong, cloud_delete},
    {"cloud_rpc", Mode::SyncLong, cloud_rpc},
};

}  // namespace

std::span<const CommandRow> cloud_rows() { return kCloudRows; }

}  // namespace commands
