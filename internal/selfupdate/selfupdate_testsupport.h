// Test support for the self-updater's tests and the update commands' tests:
// a loopback release server, gzip tarballs, and OpenPGP keys made with gpg
// in a temporary home of their own. Include only from tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/updatecheck/updatecheck.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"

namespace wispen::selfupdate::testsupport {

namespace fs = std::filesystem;

// Serves fixed bodies by path on 127.0.0.1 and logs every request path.
class FakeRelease {
 public:
  FakeRelease() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      log_.push_back(req.path);
      if (auto big = sized_.find(req.path); big != sized_.end()) {
        res.status = 200;
        res.set_content_provider(big->second, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                   static const std::string zeros(1 << 20, '\0');
                                   (void)offset;
                                   return sink.write(zeros.data(),
                                                     std::min(length, zeros.size()));
                                 });
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      if (auto hook = hooks_.find(req.path); hook != hooks_.end()) hook->second(it->second);
      res.status = 200;
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeRelease() {
    server_.stop();
    thread_.join();
  }
  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  // A body of `size` zero bytes, streamed with its declared length.
  void PutSized(const std::string& path, size_t size) {
    std::lock_guard lock(mu_);
    sized_[path] = size;
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  // Called with the body (which it may change) before each answer.
  void OnServe(const std::string& path, std::function<void(std::string&)> hook) {
    std::lock_guard lock(mu_);
    hooks_[path] = std::move(hook);
  }
  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t Count(const std::string& path) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& p : log_) n += p == path;
    return n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, size_t> sized_;
  std::map<std::string, std::function<void(std::string&)>> hooks_;
  std::vector<std::string> log_;
};

struct TarEntry {
  std::string name;
  std::string data;
  uint32_t mode = 0755;
  // "file", "dir" or "symlink" (data is then the target).
  std::string type = "file";
};

inline la_ssize_t AppendTo(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A gzipped tarball of the entries.
inline std::string Tarball(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, AppendTo, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    if (e.type == "dir") {
      archive_entry_set_filetype(en, AE_IFDIR);
    } else if (e.type == "symlink") {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (e.type == "file" && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A shell script that prints the given version line.
inline std::string VersionScript(const std::string& line) {
  return "#!/bin/sh\necho '" + line + "'\n";
}

// OpenPGP keys made once per test program with gpg in a private home.
class Keys {
 public:
  struct Key {
    std::string fingerprint;
    std::string public_binary;
    std::string public_armored;
  };

  static Keys& Get() {
    static Keys keys;
    return keys;
  }
  const Key& release() const { return release_; }
  const Key& other() const { return other_; }

  // A binary detached signature of `data` by the key.
  std::string Sign(const Key& key, const std::string& data) {
    std::lock_guard lock(mu_);
    const fs::path in = home_ / "to-sign";
    const fs::path out = home_ / "to-sign.sig";
    (void)sys::WriteFile(in, data);
    std::error_code ec;
    fs::remove(out, ec);
    Gpg({"--local-user", key.fingerprint, "--detach-sign", "--output", out.string(), in.string()});
    auto sig = sys::ReadFile(out);
    return sig ? *sig : std::string();
  }

  ~Keys() {
    sys::RunOptions o;
    o.argv = {"gpgconf", "--homedir", home_.string(), "--kill", "all"};
    o.search_path = true;
    (void)sys::RunProgram(o);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

 private:
  Keys() {
    // A short path: gpg-agent's socket lives in it.
    std::string tmpl = "/tmp/wgpgXXXXXX";
    home_ = ::mkdtemp(tmpl.data());
    release_ = Make("Release Test <release@test.invalid>");
    other_ = Make("Other Test <other@test.invalid>");
  }

  std::string Gpg(std::vector<std::string> args) {
    sys::RunOptions o;
    o.argv = {"gpg", "--batch", "--quiet", "--homedir", home_.string(), "--pinentry-mode",
              "loopback", "--passphrase", ""};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = true;
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    sys::RunResult r = sys::RunProgram(o);
    EXPECT_TRUE(r.Succeeded()) << r.error_output;
    return r.output;
  }

  Key Make(const std::string& uid) {
    Gpg({"--quick-generate-key", uid, "ed25519", "sign", "never"});
    Key k;
    std::string colons = Gpg({"--with-colons", "--list-keys", uid});
    size_t at = colons.find("\nfpr:");
    if (at != std::string::npos) {
      size_t end = colons.find('\n', at + 1);
      std::string line = colons.substr(at + 1, end - at - 1);
      // fpr:::::::::FINGERPRINT:
      size_t last = line.rfind(':', line.size() - 2);
      k.fingerprint = line.substr(last + 1, line.size() - last - 2);
    }
    k.public_binary = Gpg({"--export", k.fingerprint});
    k.public_armored = Gpg({"--armor", "--export", k.fingerprint});
    return k;
  }

  fs::path home_;
  std::mutex mu_;
  Key release_;
  Key other_;
};

// Publishes a release under /rel: the package, checksums.txt listing it (and
// `extra_lines`), its signature by the release key, the release key, and a
// manifest at /manifest.json naming the package for this host. Returns the
// manifest address.
inline std::string PublishRelease(FakeRelease& f, const std::string& pkg,
                                  const std::string& version = "1.4.0",
                                  const std::string& name = "pkg.tar.gz",
                                  const std::string& extra_lines = "") {
  Keys& keys = Keys::Get();
  const std::string sha = crypto::Sha256Hex(pkg);
  f.Put("/rel/" + name, pkg);
  const std::string sums = extra_lines + sha + "  " + name + "\n" +
                           crypto::Sha256Hex("other") + "  other.txt\n";
  f.Put("/rel/checksums.txt", sums);
  f.Put("/rel/checksums.txt.sig", keys.Sign(keys.release(), sums));
  f.Put("/rel/wispen-release-key.gpg", keys.release().public_binary);
  f.Put("/manifest.json",
        fmt::format(R"({{"schema":1,"version":"{}","artifacts":{{"{}":{{"url":"{}","sha256":"{}"}}}}}})",
                    version, updatecheck::HostArtifactKey(), f.URL("/rel/" + name), sha));
  return f.URL("/manifest.json");
}

// The package of a release: opt/wispen/bin/wispen printing the line.
inline std::string WispenPackage(const std::string& version_line) {
  return Tarball({{"opt/wispen/bin/wispen", VersionScript(version_line), 0755}});
}

}  // namespace wispen::selfupdate::testsupport
