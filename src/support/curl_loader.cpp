// libcurl, loaded on its first call instead of at start. Linked, it brought 22 more
// libraries (Kerberos, LDAP, SSH, RTMP, ...) that the dynamic loader mapped and relocated
// before main: about a third of the headless shell's start, for a library no start-up step
// calls. These are the entry points the program uses, each forwarding to the real one.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
  void* handle = nullptr;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free = nullptr;

  bool ok() const { return handle != nullptr; }
};

template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

// Loaded once; every entry point is bound or none is, so a half-bound library is never called.
const Curl& curl() {
  static const Curl loaded = [] {
    Curl c;
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) return c;
    const bool all = bind(h, "curl_global_init", c.global_init) &&
                     bind(h, "curl_easy_init", c.easy_init) &&
                     bind(h, "curl_easy_setopt", c.easy_setopt) &&
                     bind(h, "curl_easy_perform", c.easy_perform) &&
                     bind(h, "curl_easy_getinfo", c.easy_getinfo) &&
                     bind(h, "curl_easy_cleanup", c.easy_cleanup) &&
                     bind(h, "curl_easy_strerror", c.easy_strerror) &&
                     bind(h, "curl_slist_append", c.slist_append) &&
                     bind(h, "curl_slist_free_all", c.slist_free_all) &&
                     bind(h, "curl_url", c.url) && bind(h, "curl_url_set", c.url_set) &&
                     bind(h, "curl_url_get", c.url_get) &&
                     bind(h, "curl_url_cleanup", c.url_cleanup) &&
                     bind(h, "curl_url_strerror", c.url_strerror) &&
                     bind(h, "curl_free", c.free);
    if (!all) {
      ::dlclose(h);
      return Curl{};
    }
    c.handle = h;
    return c;
  }();
  return loaded;
}

constexpr const char* kNotLoaded = "libcurl (libcurl.so.4) could not be loaded";

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().ok() ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return curl().ok() ? curl().easy_init() : nullptr; }

// The value's type follows from the option's number, as libcurl reads it: long, pointer,
// function pointer, curl_off_t, or a pointer to a blob.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().ok() || !handle) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = curl().easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = curl().easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = curl().easy_setopt(handle, option, va_arg(ap, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    r = curl().easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().ok() ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().ok() || !handle) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode r = curl().easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

void curl_easy_cleanup(CURL* handle) {
  if (curl().ok()) curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().ok() ? curl().easy_strerror(code) : kNotLoaded;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return curl().ok() ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (curl().ok()) curl().slist_free_all(list);
}

CURLU* curl_url(void) { return curl().ok() ? curl().url() : nullptr; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return curl().ok() ? curl().url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return curl().ok() ? curl().url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (curl().ok()) curl().url_cleanup(url);
}

const char* curl_url_strerror(CURLUcode code) {
  return curl().ok() ? curl().url_strerror(code) : kNotLoaded;
}

void curl_free(void* p) {
  if (curl().ok()) curl().free(p);
}

}  // extern "C"
