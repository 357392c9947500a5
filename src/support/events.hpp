// How modules send events to the front end without knowing which shell shows it.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace events {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Delivers one event to every page listening; never blocks on a slow page.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;

  // For a stream that may outrun the page, such as one pane's output: `lane` names the stream.
  // A shell may wait here while a page has too much of that lane unread, so a fast program is
  // slowed to what the page can show instead of its output being dropped; other lanes and
  // plain `emit` are never held up by it. The wait ends as soon as `stop` answers true (it is
  // asked every few milliseconds); the event is delivered either way.
  virtual void emit_paced(std::string_view name, const nlohmann::json& payload,
                          std::string_view /*lane*/, const std::function<bool()>& /*stop*/) {
    emit(name, payload);
  }

  // The user has just typed into the stream `lane` (a pane). A shell may then let the other
  // lanes' output gather a little before it goes out, in fewer and larger events, so the page
  // spends less of its time taking events while keys come; `lane` itself is never held.
  virtual void typed_into(std::string_view /*lane*/) {}
};

// Drops everything; for tests and for start-up before a shell exists.
class NullEmitter final : public Emitter {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace events
