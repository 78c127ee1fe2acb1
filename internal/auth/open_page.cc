// Opening an address through a private redirect page, so that a secret in
// the address never shows in the process list.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/auth/auth.h"

namespace wispen::auth {

std::string RedirectPage(std::string_view address) {
  std::string escaped = EscapeHTML(address);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         escaped +
         "\">\n<title>Opening Wispen</title></head>\n"
         "<body><p><a href=\"" +
         escaped + "\">Continue to the Wispen dashboard</a></p></body></html>\n";
}

Status OpenBrowserViaPage(const std::string& address) {
  if (auto st = CheckDisplay(); !st) return st;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string dir_template = (base / "wispen-open-XXXXXX").string();
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(dir_template.data()) == nullptr) {
    return errors::Errorf("create a private folder for the browser page: {}", std::strerror(errno));
  }
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path page = dir / "open-dashboard.html";
  auto cleanup = [dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  };
  int fd = ::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    cleanup();
    return errors::Errorf("write the browser page {}: {}", page.string(), std::strerror(err));
  }
  const std::string body = RedirectPage(address);
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      cleanup();
      return errors::Errorf("write the browser page {}: {}", page.string(), std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  Status started = OpenBrowser(page.string());
  if (!started) {
    cleanup();
    return started;
  }
  // The opener reads the page on its own time; the page goes after a while.
  std::thread([cleanup, wait = RedirectPageLifetime] {
    std::this_thread::sleep_for(wait);
    cleanup();
  }).detach();
  return {};
}

}  // namespace wispen::auth
