#pragma once

// libcurl is loaded on the first call of one of its functions rather than when
// the program starts: loading it and the thirty libraries it needs (TLS,
// Kerberos, LDAP, SSH) cost every start of every program that links
// lib/http about 35 ms of CPU, and most starts send nothing. curlload.cc
// defines the libcurl functions the tree calls (curl_global_init,
// curl_easy_init/setopt/perform/cleanup/strerror, curl_slist_append/free_all,
// curl_getdate);
// each forwards to the library loaded with dlopen. Callers include
// <curl/curl.h> and call them as usual. Until the library is loaded, or when it
// cannot be, curl_easy_init returns null and curl_global_init
// CURLE_FAILED_INIT, as libcurl itself does when it cannot start.
//
// A program that calls another libcurl function links CURL::libcurl itself,
// and then every call goes to that library.

#include <string>

namespace wispen::curlload {

// Loads libcurl if it is not loaded yet; true when it is usable.
bool Load();

// Why loading failed ("" when it did not fail, or was not tried).
std::string LoadError();

}  // namespace wispen::curlload
