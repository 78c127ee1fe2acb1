// The real Qwen Code chat file the store's tests read
// (runtimes/qwen/testdata/projects/-w-project/chats/), shared by the tests.
#pragma once

#include <filesystem>
#include <string>

namespace wispen::qwensession::testfixture {

inline const std::filesystem::path kTestdata =
    std::filesystem::path(WISPEN_SOURCE_DIR) / "runtimes" / "qwen" / "testdata";
inline const std::string kSession = "55b3f3eb-2b18-44dc-866c-043d93de768c";

}  // namespace wispen::qwensession::testfixture
