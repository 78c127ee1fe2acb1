#include "lib/curlload/curlload.h"

#include <curl/curl.h>
#include <elf.h>
#include <link.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::curlload {
namespace {

// The libraries the running program names in its own dynamic section.
std::vector<std::string> NeededByProgram() {
  std::vector<std::string> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* needed = static_cast<std::vector<std::string>*>(data);
        const ElfW(Dyn)* dyn = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
        if (dyn == nullptr) return 1;
        const char* strtab = nullptr;
        for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d)
          if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(d->d_un.d_ptr);
        for (const ElfW(Dyn)* d = dyn; strtab != nullptr && d->d_tag != DT_NULL; ++d)
          if (d->d_tag == DT_NEEDED) needed->emplace_back(strtab + d->d_un.d_val);
        return 1;  // the program itself comes first
      },
      &out);
  return out;
}

TEST(CurlLoad, TheProgramDoesNotNeedLibcurl) {
  std::vector<std::string> needed = NeededByProgram();
  ASSERT_FALSE(needed.empty());
  for (const auto& name : needed) EXPECT_EQ(name.find("libcurl"), std::string::npos) << name;
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A local file transfer, with options of each argument type: the text
// (pointer), the resume offset as a long and as a curl_off_t (also past the
// end), the write callback (function pointer) and its data (pointer).
class CurlLoadTransfer : public testutil::TempHomeTest {};

TEST_F(CurlLoadTransfer, ForwardsEachKindOfOption) {
  std::string path = (TempDir() / "body.txt").string();
  std::ofstream(path) << "0123456789";
  ASSERT_TRUE(Load()) << LoadError();
  EXPECT_EQ(LoadError(), "");
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);

  struct Case {
    const char* name;
    CURLoption option;
    long long_value;
    curl_off_t off_value;
    CURLcode code;
    std::string body;
  };
  const Case cases[] = {
      {"whole file", CURLOPT_NOSIGNAL, 1L, 0, CURLE_OK, "0123456789"},
      {"long offset", CURLOPT_RESUME_FROM, 2L, 0, CURLE_OK, "23456789"},
      {"64-bit offset", CURLOPT_RESUME_FROM_LARGE, 0, 4, CURLE_OK, "456789"},
      {"offset past the end", CURLOPT_RESUME_FROM_LARGE, 0, 20, CURLE_BAD_DOWNLOAD_RESUME, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string body;
    std::string url = "file://" + path;
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
    if (c.option < CURLOPTTYPE_OBJECTPOINT)
      EXPECT_EQ(curl_easy_setopt(h, c.option, c.long_value), CURLE_OK);
    else
      EXPECT_EQ(curl_easy_setopt(h, c.option, c.off_value), CURLE_OK);
    CURLcode code = curl_easy_perform(h);
    EXPECT_EQ(code, c.code) << curl_easy_strerror(code);
    EXPECT_EQ(body, c.body);
    curl_easy_cleanup(h);
  }
}

TEST(CurlLoad, ListsAndMessagesComeFromTheLibrary) {
  curl_slist* list = curl_slist_append(nullptr, "A: 1");
  ASSERT_NE(list, nullptr);
  list = curl_slist_append(list, "B: 2");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->data, "B: 2");
  curl_slist_free_all(list);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  EXPECT_STREQ(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), "Timeout was reached");
}

}  // namespace
}  // namespace wispen::curlload
