// The entry points of cli_stubs.S, linked into this test as into `wispen`
// and without the libraries themselves: a library is not loaded until one of
// its functions is called, and each call then reaches the library's own
// function with its arguments and result intact (integers, pointers,
// structures returned in memory, C++ members and their objects).
#include <archive.h>
#include <dlfcn.h>
#include <expat.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sqlite3.h>
#include <zstd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

// The opening member of the HTTP engine's table of functions
// (lib/http/engine.h, which this folder does not include).
struct EngineTableHead {
  int version;
};

extern "C" const EngineTableHead* wispen_http_engine();

namespace {

bool Loaded(const char* soname) {
  void* h = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

TEST(LazyCliLibraries, EachLoadsOnItsFirstCallAndForwardsTheCall) {
  // A C library: integers and pointers both ways, and an error message.
  ASSERT_FALSE(Loaded("libsqlite3.so.0"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  EXPECT_TRUE(Loaded("libsqlite3.so.0"));
  EXPECT_EQ(sqlite3_exec(db, "create table t(x); insert into t values (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "select from", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(std::string(sqlite3_errmsg(db)).find("syntax error"), std::string::npos);
  EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);

  // Arithmetic through structures passed by pointer.
  ASSERT_FALSE(Loaded("libgmp.so.10"));
  mpz_t a, b;
  mpz_init(a);
  mpz_init(b);
  mpz_set_si(a, -12345);
  mpz_set_si(b, 1000);
  mpz_mul(a, a, b);
  EXPECT_EQ(mpz_get_si(a), -12345000);
  mpz_clear(a);
  mpz_clear(b);

  // A digest written into the caller's buffer.
  ASSERT_FALSE(Loaded("libcrypto.so.3"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);

  for (const char* soname : {"libarchive.so.13", "librnp.so.0", "libzstd.so.1", "libexpat.so.1"}) {
    EXPECT_FALSE(Loaded(soname)) << soname;
  }
  archive* ar = archive_read_new();
  ASSERT_NE(ar, nullptr);
  EXPECT_EQ(archive_read_free(ar), ARCHIVE_OK);
  rnp_ffi_t ffi = nullptr;
  ASSERT_EQ(rnp_ffi_create(&ffi, "GPG", "GPG"), RNP_SUCCESS);
  EXPECT_EQ(rnp_ffi_destroy(ffi), RNP_SUCCESS);
  ZSTD_DCtx* z = ZSTD_createDCtx();
  ASSERT_NE(z, nullptr);
  ZSTD_freeDCtx(z);
  XML_Parser parser = XML_ParserCreate(nullptr);
  ASSERT_NE(parser, nullptr);
  XML_ParserFree(parser);
}

// Whether the process maps a file whose name holds `name`.
bool Mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(name) != std::string::npos;
}

TEST(LazyCliLibraries, TheHttpEngineLoadsFromTheProgramOnItsFirstCall) {
  // The engine module is carried in the program, not looked up by name, and
  // brings cpp-httplib with it; its entry point answers the table of its
  // functions, which opens with the interface's version.
  ASSERT_FALSE(Mapped("wispen-http-engine"));
  ASSERT_FALSE(Loaded("libcpp-httplib.so.0.11"));
  const EngineTableHead* api = wispen_http_engine();
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(Mapped("wispen-http-engine"));
  EXPECT_TRUE(Loaded("libcpp-httplib.so.0.11"));
  EXPECT_EQ(api->version, 2);  // the engine's kApiVersion
  EXPECT_EQ(wispen_http_engine(), api);
}

}  // namespace
