#pragma once
// The startup that receives outside items by default: the `company` of the first source
// connection in "connections.json" of the application folder.
#include <optional>
#include <string>

namespace connector {

// The first connection's `company` when it is a string (even ""); nothing when the file is
// missing, unreadable, not JSON, not an array, empty, or its first record has no string
// `company` (later records are not consulted). Reads the file afresh; never fails.
std::optional<std::string> default_company();

}  // namespace connector
