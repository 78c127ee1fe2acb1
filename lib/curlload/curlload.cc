#include "lib/curlload/curlload.h"

#include <dlfcn.h>

#ifndef WISPEN_CURL_SONAME
#define WISPEN_CURL_SONAME "libcurl.so.4"
#endif

namespace wispen::curlload {

namespace {

struct Api {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  time_t (*getdate)(const char*, const time_t*) = nullptr;
  bool ok = false;
  std::string error;
};

template <typename F>
bool Bind(void* lib, const char* name, F& out, std::string& error) {
  void* p = dlsym(lib, name);
  if (p == nullptr) {
    if (error.empty()) error = std::string(WISPEN_CURL_SONAME ": no symbol ") + name;
    return false;
  }
  out = reinterpret_cast<F>(p);
  return true;
}

Api LoadApi() {
  Api api;
  // RTLD_LAZY as the program's own libraries are bound; RTLD_LOCAL keeps
  // libcurl's symbols out of the global scope.
  void* lib = dlopen(WISPEN_CURL_SONAME, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    api.error = why != nullptr ? why : "cannot load " WISPEN_CURL_SONAME;
    return api;
  }
  bool ok = true;
  ok &= Bind(lib, "curl_global_init", api.global_init, api.error);
  ok &= Bind(lib, "curl_easy_init", api.easy_init, api.error);
  ok &= Bind(lib, "curl_easy_setopt", api.easy_setopt, api.error);
  ok &= Bind(lib, "curl_easy_perform", api.easy_perform, api.error);
  ok &= Bind(lib, "curl_easy_cleanup", api.easy_cleanup, api.error);
  ok &= Bind(lib, "curl_easy_strerror", api.easy_strerror, api.error);
  ok &= Bind(lib, "curl_slist_append", api.slist_append, api.error);
  ok &= Bind(lib, "curl_slist_free_all", api.slist_free_all, api.error);
  ok &= Bind(lib, "curl_getdate", api.getdate, api.error);
  // The library stays loaded for the rest of the process.
  api.ok = ok;
  return api;
}

const Api& Get() {
  static const Api api = LoadApi();
  return api;
}

}  // namespace

bool Load() { return Get().ok; }

std::string LoadError() { return Get().error; }

SetoptFunction LoadedSetopt() {
  const auto& api = Get();
  return api.ok ? api.easy_setopt : nullptr;
}

}  // namespace wispen::curlload

using wispen::curlload::Get;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& api = Get();
  return api.ok ? api.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const auto& api = Get();
  return api.ok ? api.easy_init() : nullptr;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto& api = Get();
  return api.ok ? api.easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  const auto& api = Get();
  if (api.ok) api.easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& api = Get();
  return api.ok ? api.easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto& api = Get();
  return api.ok ? api.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const auto& api = Get();
  if (api.ok) api.slist_free_all(list);
}

time_t curl_getdate(const char* text, const time_t* unused) {
  const auto& api = Get();
  return api.ok ? api.getdate(text, unused) : static_cast<time_t>(-1);
}

}  // extern "C"
