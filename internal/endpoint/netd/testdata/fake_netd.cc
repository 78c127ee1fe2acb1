// A stand-in wispen-netd for the proxy control's tests. `init --config F`
// reads "ca_dir" from the settings file F, writes ca.pem there holding the
// CA's SHA-1 (the text of ca_dir/next-sha1 when that file exists, else a
// fixed value) and prints the CA record as JSON. With FAKE_NETD_INIT=fail in
// its environment it prints a complaint and exits 2. Anything else: sleeps.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[1], "init") != 0 || strcmp(argv[2], "--config") != 0) {
    for (;;) pause();
  }
  const char* mode = getenv("FAKE_NETD_INIT");
  if (mode && strcmp(mode, "fail") == 0) {
    printf("cannot create the CA\n");
    return 2;
  }
  std::ifstream in(argv[3]);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string settings = ss.str();
  std::string key = "\"ca_dir\": \"";
  size_t at = settings.find(key);
  if (at == std::string::npos) {
    printf("no ca_dir in %s\n", argv[3]);
    return 3;
  }
  size_t start = at + key.size();
  std::string dir = settings.substr(start, settings.find('"', start) - start);
  std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  std::ifstream next(dir + "/next-sha1");
  if (next) std::getline(next, sha1);
  std::string cmd = "mkdir -p '" + dir + "'";
  if (system(cmd.c_str()) != 0) return 4;
  std::ofstream cert(dir + "/ca.pem");
  cert << sha1 << "\n";
  cert.close();
  printf(
      "{\"cert\":\"%s/ca.pem\",\"sha1\":\"%s\",\"sha256\":\"%s%s\",\"not_after\":"
      "\"2027-12-16T10:00:00Z\"}\n",
      dir.c_str(), sha1.c_str(), sha1.c_str(), "aabbccddeeff001122334455");
  return 0;
}
