#pragma once

// libcurl is loaded on the first call of one of its functions rather than when
// the program starts: loading it and the thirty libraries it needs (TLS,
// Kerberos, LDAP, SSH) cost every start of every program that links
// lib/http about 35 ms of CPU, and most starts send nothing. curlload.cc
// defines the libcurl functions the tree calls (curl_global_init,
// curl_easy_init/perform/cleanup/strerror, curl_slist_append/free_all,
// curl_getdate);
// each forwards to the library loaded with dlopen. Callers include this
// header (it includes <curl/curl.h>) and call them as usual. curl_easy_setopt
// is a macro here that hands the call, argument type and all, to the loaded
// function: a variadic forwarder would read its argument after the enum-typed
// option, and va_start after a parameter that undergoes promotion is
// undefined. Until the library is loaded, or when it cannot be,
// curl_easy_init returns null and curl_global_init CURLE_FAILED_INIT, as
// libcurl itself does when it cannot start.
//
// A program that calls another libcurl function links CURL::libcurl itself,
// and then every call goes to that library.

#include <curl/curl.h>

#include <string>

namespace wispen::curlload {

// The loaded library's curl_easy_setopt; null when libcurl cannot be loaded.
using SetoptFunction = CURLcode (*)(CURL*, CURLoption, ...);
SetoptFunction LoadedSetopt();

// curl_easy_setopt of the loaded library with `value` passed as given;
// CURLE_FAILED_INIT when libcurl cannot be loaded.
template <class T>
CURLcode Setopt(CURL* curl, CURLoption option, T value) {
  SetoptFunction setopt = LoadedSetopt();
  return setopt != nullptr ? setopt(curl, option, value) : CURLE_FAILED_INIT;
}

// Loads libcurl if it is not loaded yet; true when it is usable.
bool Load();

// Why loading failed ("" when it did not fail, or was not tried).
std::string LoadError();

}  // namespace wispen::curlload

// In place of curl.h's checking macro (which calls the function this library
// no longer defines).
#undef curl_easy_setopt
#define curl_easy_setopt(handle, option, value) ::wispen::curlload::Setopt(handle, option, value)
