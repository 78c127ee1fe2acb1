// Two runtime-log lines the fuzz targets that read a log start from: a
// session one hook of each of two runtimes opened.
#pragma once

#include <string_view>

namespace wispen::fuzz {

inline constexpr std::string_view kFullSessionLine =
    R"({"endpoint":{"hostname":"vm","os":"linux"},"event":{"action":"session.started","category":"session","fidelity":"observed","id":"43c5c067-f07d-5416-a1ef-4359788e22da","kind":"agent_runtime"},"harness":{"collection_method":"hook","name":"claude_code"},"message":"Agent session started","product":"endpoint-agent","repository":"/w/repo","schema_version":"1.0","sequence":1,"session":{"id":"sess-10","working_directory":"/w/repo"},"severity":"info","timestamp":"2026-12-17T20:00:01.000000000Z","trace":{"id":"session:claude_code:sess-10"},"user":{"name":"root","uid":"0"},"vendor":"wispen"})";

inline constexpr std::string_view kShortSessionLine =
    R"({"timestamp":"2026-12-17T10:00:00.100Z","vendor":"wispen","product":"endpoint-agent","schema_version":"1.0","event":{"kind":"agent_runtime","action":"session.started","category":"session"},"severity":"info","harness":{"name":"codex","collection_method":"hook"},"session":{"id":"019b-codex"},"trace":{"id":"session:codex:019b-codex"}})";

}  // namespace wispen::fuzz
