#include "cmd/endpoint/install/confirm.h"

#include <algorithm>
#include <string>

#include "lib/sys/sys.h"

namespace wispen::cmd {

bool confirmNo(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::string answer(sys::TrimSpace(line));
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

}  // namespace wispen::cmd
