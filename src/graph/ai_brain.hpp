// The AI-brain companion service: the application's only HTTP client of it, and the launcher
// that seeds its sources, prepares its environment and keeps it running.
//
// The service listens on 127.0.0.1 and refuses requests without the token kept in a 0600 file
// of the application folder (token_path()), which the launcher creates once. Every function
// may run on any thread at once; every request is bounded by connect and total time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ai_brain {

// Which service manager keeps the service alive.
enum class ServiceManager {
  Auto,        // systemd's user manager when one answers, else Supervised
  Systemd,     // a unit in ${XDG_CONFIG_HOME:-~/.config}/systemd/user, Restart=always
  Supervised,  // this process starts the service and restarts it when it exits
};

struct Settings {
  std::uint16_t port = 8757;
  std::string label = "app.plorin.ai-brain";  // the unit name without ".service"
  std::vector<std::filesystem::path> dev_dirs;  // further source folders, tried last
  ServiceManager manager = ServiceManager::Auto;
  std::chrono::milliseconds connect_timeout{1500};
  std::chrono::milliseconds request_timeout{10000};  // health, rank, classify
  std::chrono::milliseconds embed_timeout{30000};
  // After a failed request or probe, brain_rank_ready answers "down" without looking again for
  // this long.
  std::chrono::milliseconds down_recheck{2000};
  std::chrono::milliseconds setup_timeout{600000};  // the environment's setup script
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
};

// The process-wide settings; set_settings is meant for start-up and tests.
Settings settings();
void set_settings(Settings value);

// --- client --------------------------------------------------------------------------------

// POSTs `body` to "http://127.0.0.1:{port}/{path}". A transport failure or a status >= 400
// records the outage and fails with "brain not reachable: {client error}"; otherwise the
// service counts as reachable again and the answer is parsed (an answer that is not JSON
// fails with the reader's message).
std::expected<nlohmann::json, std::string> brain_post(const std::string& path,
                                                      const nlohmann::json& body);

// One vector per entry of the answer's `vectors` (numeric elements only; a non-list entry gives
// an empty vector), or nothing when the service is down or the answer malformed. No texts: an
// empty list without a request. Does not compare counts.
std::optional<std::vector<std::vector<float>>> brain_embed(const std::vector<std::string>& texts);

// (index, score) pairs of the answer's `ranked`, in its order, dropping entries without a
// non-negative integer index or a numeric score; nothing when the service is unusable.
std::optional<std::vector<std::pair<std::uint32_t, double>>> brain_rank_scored(
    const std::string& query, const std::vector<std::string>& candidates, std::uint32_t top_k);

std::expected<nlohmann::json, std::string> ai_brain_rank(const std::string& query,
                                                         const std::vector<std::string>& candidates,
                                                         std::optional<std::uint32_t> top_k);
std::expected<nlohmann::json, std::string> ai_brain_classify(const std::string& text,
                                                             const std::vector<std::string>& labels);
std::expected<nlohmann::json, std::string> ai_brain_classify_fewshot(const std::string& text,
                                                                     const nlohmann::json& classes);

// The health endpoint's body text, or "brain not reachable: {}". Leaves the reachability flag.
std::expected<std::string, std::string> ai_brain_health();

// Marks the service down; logs the outage only when it was up (one line per outage).
void note_brain_down(const std::string& endpoint, const std::string& error);

// The reachability flag (true at start).
bool brain_reachable() noexcept;

// Whether a rank request is worth building: false while the last request or probe found the
// service down less than `down_recheck` ago; otherwise whether a TCP connection to the port is
// accepted (a refused one is recorded as an outage of "rank", as a failed request would be).
// Costs one local connect, so a caller with thousands of candidate texts asks first.
bool brain_rank_ready();

// --- launcher ------------------------------------------------------------------------------

// <application folder>/ai-brain.
std::optional<std::filesystem::path> brain_data_dir();
// <application folder>/ai-brain.token: the service's access token, 0600.
std::filesystem::path token_path();
// Creates the token file once (O_EXCL, 0600, 32 random bytes in hex) and returns the token;
// an existing file is kept. Fails with the system's description.
std::expected<std::string, std::string> ensure_token();
// ${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/{label}.service ("/" for an unset HOME).
std::filesystem::path service_unit_path();
// "{label}.service".
std::string service_unit_name();
// The unit text for these values; byte-identical for identical input.
std::string unit_text(const std::filesystem::path& python, const std::filesystem::path& source,
                      const std::filesystem::path& log_dir);

// Seeds the sources from `resources` (the resource folder, app::resource_dir()) and runs
// ai_brain_start on a background thread; returns at once. Logs the outcome, never fails.
void spawn_on_launch(std::optional<std::filesystem::path> resources);
// Ends the background work and joins its threads: the launch is abandoned (its setup script
// and requests cut short) and a service this process supervises is stopped with its
// supervision (TERM to its group, KILL after the grace). Afterwards ai_brain_start fails at
// once and starts nothing. The application calls it before it tears down its state.
void stop_background();
// Makes the client's own threads (made on first use otherwise). A module whose static threads call
// into the client calls it before making them: the client's then outlive them at exit, when a
// request still in flight reads their stop token.
void prepare_background();
// Copies the shipped files of `resources`/ai-brain over those of brain_data_dir(), every time;
// failures are logged and skipped. `resources` absent: nothing is seeded.
void seed_brain_sources(const std::optional<std::filesystem::path>& resources);

// Finds the sources, makes sure the environment exists, and starts (or finds warm) the
// service under the chosen manager; a supervised service is kept by a background thread. A
// success message or the error.
std::expected<std::string, std::string> ai_brain_start();
// Stops the service and removes its unit; always true.
bool ai_brain_stop();
// {"online", "model_loaded", "model"} from the health endpoint, or the two keys false.
nlohmann::json ai_brain_status();

}  // namespace ai_brain
