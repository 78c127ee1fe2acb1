#include "runtimes/zed/store/store.h"

#include <algorithm>
#include <cctype>

#include "internal/sessionfs/order.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsqlite/sessionsqlite.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/unzstd/unzstd.h"
#include "pkg/morvellanobserve/event/event.h"
#include "runtimes/zed/store/zedsession_detail.h"

namespace wispen::zedsession {
namespace {

using detail::Trim;

std::string JoinPath(std::string_view dir, std::string_view name, char sep = '/') {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != sep) out.push_back(sep);
  out += name;
  return out;
}

// Given to each open (a global vector would be built at every start).
constexpr std::string_view kPragma = "busy_timeout(2000)";

Result<sqlite::Database> OpenStore(const std::string& db_path) {
  if (auto s = sessionsqlite::CheckRegularStore(db_path); !s) {
    return errors::Wrap(s.error(), "open Zed thread store");
  }
  auto db = sessionsqlite::OpenSQLite(db_path, {std::string(kPragma)});
  if (!db) return errors::Wrap(db.error(), "open Zed thread store");
  return db;
}

}  // namespace

TokenUsage TokenUsage::minus(const TokenUsage& p) const {
  auto sub = [](int64_t a, int64_t b) { return b > a ? int64_t{0} : a - b; };
  return TokenUsage{sub(input_tokens, p.input_tokens), sub(output_tokens, p.output_tokens),
                    sub(cache_creation_input_tokens, p.cache_creation_input_tokens),
                    sub(cache_read_input_tokens, p.cache_read_input_tokens)};
}

bool TokenUsage::empty() const {
  return input_tokens == 0 && output_tokens == 0 && cache_creation_input_tokens == 0 &&
         cache_read_input_tokens == 0;
}

bool Thread::isLegacy() const {
  const std::string v = Trim(Version);
  return v.empty() || v == "0.1.0" || v == "0.2.0";
}

std::string messageHash(std::string_view raw) {
  auto digest = crypto::Sha256(raw);
  return crypto::Hex(digest.data(), 16);
}

namespace detail {

std::string WindowsDataDir(std::string_view local_app_data, std::string_view home) {
  std::string base = Trim(local_app_data);
  if (!base.empty()) return JoinPath(base, "Zed", '\\');
  if (!home.empty()) return JoinPath(JoinPath(JoinPath(home, "AppData", '\\'), "Local", '\\'), "Zed", '\\');
  return "Zed";
}

std::string LinuxDataDir(std::string_view xdg_data_home, std::string_view home) {
  if (!Trim(xdg_data_home).empty()) return JoinPath(xdg_data_home, "zed");
  if (!home.empty()) return JoinPath(home, ".local/share/zed");
  return "zed";
}

std::string primaryFolder(std::string_view folder_paths, std::string_view order_text) {
  std::vector<std::string> paths;
  const std::string text = Trim(folder_paths);
  if (!text.empty()) {
    bool parsed = false;
    if (auto v = json::Parse(text); v && v->is_array()) {
      parsed = true;
      for (const auto& item : v->items()) {
        if (!item.is_string()) {
          parsed = false;
          break;
        }
        paths.push_back(item.text());
      }
      if (!parsed) paths.clear();
    }
    if (!parsed) {
      std::string piece;
      for (char c : text) {
        if (c == '\n' || c == '\0') {
          if (!piece.empty()) paths.push_back(std::move(piece));
          piece.clear();
        } else {
          piece.push_back(c);
        }
      }
      if (!piece.empty()) paths.push_back(std::move(piece));
    }
  }
  if (paths.empty()) return "";
  std::vector<int64_t> order;
  const std::string otext = Trim(order_text);
  if (!otext.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = otext.find(',', start);
      std::string piece =
          Trim(std::string_view(otext).substr(start, comma == std::string::npos ? std::string::npos
                                                                                : comma - start));
      bool ok = !piece.empty() && piece.size() <= 18 &&
                std::all_of(piece.begin(), piece.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!ok) {
        order.clear();
        break;
      }
      order.push_back(std::stoll(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (order.size() == paths.size()) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == 0) return Trim(paths[i]);
    }
  }
  for (const auto& p : paths) {
    std::string t = Trim(p);
    if (!t.empty()) return t;
  }
  return "";
}

int64_t parseTimeMS(std::string_view text) {
  auto t = morvellanobserve::DefaultParseTimestamp(text);
  if (!t) return 0;
  return t->unix_seconds * 1000 + t->nanos / 1000000;
}

Result<std::string> decodeBlob(std::string_view data_type, std::string_view data, int64_t limit) {
  const std::string type = Trim(data_type);
  if (type.empty() || type == "zstd") {
    auto plain = unzstd::Decompress(data, static_cast<size_t>(limit));
    if (!plain && errors::Is(plain.error(), unzstd::ErrOutputLimit)) {
      return errors::Errorf("thread exceeds the {} byte decompression limit", limit);
    }
    return plain;
  }
  if (type == "json") return std::string(data);
  return errors::Errorf("unknown thread data type {:?}", std::string(data_type));
}

}  // namespace detail

std::string DefaultDataDir() {
#if defined(_WIN32)
  return detail::WindowsDataDir(sys::GetenvOr("LOCALAPPDATA"), sys::GetenvOr("HOME"));
#else
  return detail::LinuxDataDir(sys::GetenvOr("XDG_DATA_HOME"), sys::GetenvOr("HOME"));
#endif
}

Store NewStore(const std::string& data_dir) {
  Store s;
  s.DataDir = Trim(data_dir).empty() ? DefaultDataDir() : data_dir;
  s.DBPath = JoinPath(JoinPath(s.DataDir, "threads"), "threads.db");
  return s;
}

bool Store::Exists() const {
  auto info = sessionfs::Stat(DBPath);
  return info && !info->IsDir();
}

Result<std::vector<SessionRef>> Store::List(std::vector<Error>* bad_rows) const {
  std::vector<SessionRef> refs;
  if (!Exists()) return refs;
  auto db = OpenStore(DBPath);
  if (!db) return db.error();
  auto cols = sessionsqlite::TableColumns(*db, "threads");
  if (!cols) return errors::Wrap(cols.error(), "read Zed thread store");
  if (cols->count("id") == 0) return refs;
  std::string sql = "SELECT id, summary, updated_at";
  for (const char* c : {"created_at", "parent_id", "folder_paths", "folder_paths_order"}) {
    sql += ", ";
    sql += cols->count(c) != 0 ? c : "NULL";
  }
  sql += " FROM threads";
  int64_t row = 0;
  std::vector<Error> bad;
  auto s = db->Query(sql, {}, [&](const sqlite::Statement& st) -> Status {
    ++row;
    auto text = [&](int c) { return st.IsNull(c) ? std::string() : st.Text(c); };
    if (st.IsNull(0) || st.Type(0) != sqlite::ColumnType::kText) {
      bad.push_back(errors::Errorf("read Zed thread store: row {}: the id is {}", row,
                                   st.IsNull(0) ? "NULL" : "not text"));
      return {};
    }
    SessionRef r;
    r.ID = st.Text(0);
    if (Trim(r.ID).empty()) return {};
    r.Title = Trim(text(1));
    r.UpdatedAt = Trim(text(2));
    r.CreatedAt = Trim(text(3));
    r.ParentID = Trim(text(4));
    r.WorkingDirectory = detail::primaryFolder(text(5), text(6));
    r.ModTimeUnixMS = detail::parseTimeMS(r.UpdatedAt);
    refs.push_back(std::move(r));
    return {};
  });
  (void)db->Close();
  if (!s) return errors::Wrap(s.error(), "read Zed thread store");
  sessionfs::SortOldestFirst(refs, &SessionRef::ModTimeUnixMS, &SessionRef::ID);
  if (bad_rows != nullptr) {
    for (auto& e : bad) bad_rows->push_back(std::move(e));
  }
  return refs;
}

Result<Thread> Store::Read(const SessionRef& ref) const {
  Thread thread;
  static_cast<SessionRef&>(thread) = ref;
  if (!Exists()) return thread;
  auto db = OpenStore(DBPath);
  if (!db) return db.error();
  bool found = false;
  std::string data_type;
  std::string data;
  auto s = db->Query("SELECT data_type, data FROM threads WHERE id = ?", {ref.ID},
                     [&](const sqlite::Statement& st) -> Status {
                       if (found) return {};
                       found = true;
                       data_type = st.IsNull(0) ? std::string() : st.Text(0);
                       data = st.IsNull(1) ? std::string() : st.Blob(1);
                       return {};
                     });
  (void)db->Close();
  if (!s) return errors::Wrap(s.error(), "read Zed thread {}", ref.ID);
  if (!found) return thread;
  auto text = detail::decodeBlob(data_type, data);
  if (!text) return errors::Wrap(text.error(), "read Zed thread {}", ref.ID);
  data.clear();
  data.shrink_to_fit();
  if (auto d = detail::decodeThread(*text, thread); !d) {
    return errors::Wrap(d.error(), "decode Zed thread {}", ref.ID);
  }
  return thread;
}

}  // namespace wispen::zedsession
