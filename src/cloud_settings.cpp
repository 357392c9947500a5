#include "cloud_settings.hpp"

#include <cstdlib>
#include <string_view>

#include "tools/cloud_client.hpp"

#ifndef PLORIN_CLOUD_SYNC
#define PLORIN_CLOUD_SYNC 0
#endif
#ifndef PLORIN_CLOUD_URL
#define PLORIN_CLOUD_URL ""
#endif
#ifndef PLORIN_CLOUD_KEY
#define PLORIN_CLOUD_KEY ""
#endif
#ifndef PLORIN_OWNER_EMAILS
#define PLORIN_OWNER_EMAILS ""
#endif
#ifndef PLORIN_WEB_APP_URL
#define PLORIN_WEB_APP_URL ""
#endif

namespace cloud_settings {

#ifdef PLORIN_CLOUD_SETTINGS_FROM_ENV
namespace {
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}
}  // namespace

void install() {
  cloud_client::install_settings(cloud_client::make_settings(
      env("PLORIN_TEST_CLOUD_SYNC") == "1", env("PLORIN_TEST_CLOUD_URL"),
      env("PLORIN_TEST_CLOUD_KEY"), env("PLORIN_TEST_OWNER_EMAILS"), env("PLORIN_TEST_WEB_APP_URL")));
}
#else
void install() {
  cloud_client::install_settings(cloud_client::make_settings(
      PLORIN_CLOUD_SYNC != 0, PLORIN_CLOUD_URL, PLORIN_CLOUD_KEY, PLORIN_OWNER_EMAILS,
      PLORIN_WEB_APP_URL));
}
#endif

}  // namespace cloud_settings
