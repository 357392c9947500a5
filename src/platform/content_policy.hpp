// The Content-Security-Policy both shells serve every page with: no inline or remote script,
// so one injected snippet cannot reach the commands (`pty_write` into a shell included).
#pragma once

namespace platform {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src 'self'";

}  // namespace platform
