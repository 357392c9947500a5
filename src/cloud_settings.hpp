// The cloud settings of this build. The unit behind this header is compiled into each program
// on its own, not into the core: `plorin` carries the values given to CMake
// (PLORIN_CLOUD_SYNC, PLORIN_CLOUD_URL, PLORIN_CLOUD_KEY, PLORIN_OWNER_EMAILS,
// PLORIN_WEB_APP_URL); the test program `plorin-cloud-test` reads them from the environment
// instead (PLORIN_TEST_CLOUD_SYNC=1, PLORIN_TEST_CLOUD_URL, PLORIN_TEST_CLOUD_KEY,
// PLORIN_TEST_OWNER_EMAILS, PLORIN_TEST_WEB_APP_URL).
#pragma once

namespace cloud_settings {

// Hands this build's settings to the cloud client. Call first thing in `main`, before any thread.
void install();

}  // namespace cloud_settings
