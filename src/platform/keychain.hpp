// The Secret Service keychain (GNOME Keyring, KWallet through its bridge, KeePassXC): libsecret
// lives in a module of its own, loaded only on the first keychain call, so starting the program
// never loads GLib. A module that cannot be loaded makes every call fail as "no Secret Service";
// there is never a plain-file fallback.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "support/keychain.hpp"

namespace keychain {

// Where the module is looked for, in order: PLORIN_KEYCHAIN_MODULE when set (alone), else
// <executable's folder>/../lib/plorin/libplorin-keychain.so.
std::vector<std::filesystem::path> module_candidates();

// A keychain that loads the module on its first call (once per process) and forwards to it.
std::shared_ptr<Keychain> secret_service();

}  // namespace keychain
