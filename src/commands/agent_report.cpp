#include "commands/agent_report.hpp"

#include "agents/agent_push.hpp"
#include "agents/hooks.hpp"

namespace commands {

Reply agent_push_now(const Call& call) {
  agent_push::poll_once(call.app);
  return nlohmann::json(nullptr);
}

Reply recover_sessions(const Call&) { return nlohmann::json(hooks::recover_sessions()); }

}  // namespace commands
