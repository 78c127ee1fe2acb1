// The model declarations the token report's read holds back from the
// report's builder (cmd/token_usage/stream.cc): what each thread found of
// them in its chunk, and the memo that works one out again only when it may
// differ. Private to this folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/tokens/tokens.h"

namespace wispen::cmd::detail {

// What a thread that decoded a chunk found of the events whose only part in
// the report is the model they declare for their session: each distinct
// session and model once (with what filing it reads of the first event that
// declared it: host, runtime, session, run and model), and each event's
// place, its time and whether it counts toward total_events.
struct ChunkDeclarations {
  struct Declared {
    std::string key, model;
    std::string hostname, harness, raw_model;
    decltype(morvellanobserve::Event::session) session;
    decltype(morvellanobserve::Event::run) run;
  };
  struct At {
    tokens::EventPlace place;
    morvellanobserve::Time at;
    uint32_t declared = 0;  // index into `declared`
    bool counts = false;
  };
  std::vector<Declared> declared;
  std::vector<At> events;
  // The index of a session and model in `declared`; the last one first, as
  // a session's events mostly come one after another.
  std::unordered_map<std::string, uint32_t> index;
  std::string text;
  uint32_t Find(const std::string& key, const std::string& model, bool* added) {
    *added = false;
    if (!declared.empty() && declared.back().key == key && declared.back().model == model)
      return static_cast<uint32_t>(declared.size() - 1);
    text.assign(key);
    text += '\0';
    text += model;
    auto [it, fresh] = index.try_emplace(text, static_cast<uint32_t>(declared.size()));
    *added = fresh;
    return it->second;
  }
};

// tokens::SessionModelDeclaration of the events of one chunk, worked out
// again only when an event's host, runtime, session or model differs from
// the event's before it: a session's events mostly come one after another
// and declare the same model.
class DeclarationMemo {
 public:
  bool Declaration(const morvellanobserve::Event& e, std::string& key, std::string& model) {
    const std::string_view session = e.session ? std::string_view(e.session->id) : std::string_view();
    if (!known_ || has_session_ != e.session.has_value() || session_ != session || model_raw_ != e.model ||
        harness_ != e.harness.name || host_ != e.endpoint.hostname) {
      known_ = true;
      has_session_ = e.session.has_value();
      session_.assign(session);
      model_raw_.assign(e.model);
      harness_.assign(e.harness.name);
      host_.assign(e.endpoint.hostname);
      declares_ = tokens::SessionModelDeclaration(e, key_, model_);
    }
    if (!declares_) return false;
    key.assign(key_);
    model.assign(model_);
    return true;
  }

 private:
  bool known_ = false, has_session_ = false, declares_ = false;
  std::string session_, model_raw_, harness_, host_;
  std::string key_, model_;
};

// The session-model declarations of a read, held back from the builder: a
// Codex or Claude Code log declares its session's model on nearly every
// event, and only a declaration whose model differs from the one its
// session declared just before it (in the order of places) can change what
// a context-only record takes. Those are filed at the end; the others only
// count. The usage records that declare a model take part in that order
// too, since the builder reads theirs as well.
// They are held while fewer than `limit` entries: past that, all of them go
// to the builder (which spills its waiting records to disk) and the
// declarations that follow go to it as they come, as every one of them did
// before, so that the memory held stays bounded.
class HeldDeclarations {
 public:
  // `expected`: about how many entries the read makes, room for which is
  // made at once (up to `limit`) rather than by doubling, each doubling a
  // copy into freshly touched memory.
  HeldDeclarations(tokens::ReportBuilder& builder, size_t limit, size_t expected)
      : builder_(builder), limit_(limit) {
    entries_.reserve(std::min(expected, limit));
  }

  // The declaration-only events of one chunk in the builder's scope.
  void Hold(ChunkDeclarations& chunk) {
    std::vector<std::pair<uint32_t, uint32_t>> ids;  // key and pair of each declared
    ids.reserve(chunk.declared.size());
    for (ChunkDeclarations::Declared& d : chunk.declared) {
      const uint32_t key = keyID(d.key);
      const uint32_t pair = pairID(d.key, d.model);
      ids.emplace_back(key, pair);
      if (exemplars_[pair]) continue;
      // The first declaration of its session and model stands for the others.
      Exemplar ex;
      ex.event.endpoint.hostname = std::move(d.hostname);
      ex.event.harness.name = std::move(d.harness);
      ex.event.model = std::move(d.raw_model);
      ex.event.session = std::move(d.session);
      ex.event.run = std::move(d.run);
      ex.prepared = tokens::PrepareUsage(ex.event);
      exemplars_[pair] = std::move(ex);
    }
    for (const ChunkDeclarations::At& d : chunk.events) {
      const auto [key, pair] = ids[d.declared];
      if (direct_) {
        file(pair, d.place, d.at);
      } else {
        entries_.push_back({d.place, key, pair, d.counts, false});
      }
    }
    if (direct_ || entries_.size() < limit_) return;
    for (const Entry& e : entries_)
      if (!e.record) file(e.pair, e.place, e.place.at);
    entries_.clear();
    entries_.shrink_to_fit();
    direct_ = true;
  }
  // A usage record the builder filed that declares its session's model.
  // A session's records mostly come one after another: the ids of the
  // declaration before are taken again while it is the same.
  void Record(const morvellanobserve::Event& e, const tokens::EventPlace& place) {
    if (direct_ || !record_memo_.Declaration(e, key_, model_)) return;
    if (!record_ids_known_ || key_ != record_key_ || model_ != record_model_) {
      record_ids_known_ = true;
      record_key_ = key_;
      record_model_ = model_;
      record_key_id_ = keyID(key_);
      record_pair_id_ = pairID(key_, model_);
    }
    entries_.push_back({place, record_key_id_, record_pair_id_, false, true});
  }
  // Files the declarations that can change a record's model into `builder`
  // and counts the others into `other` as the builder would have counted them.
  void Flush(int64_t& other) {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      if (a.key != b.key) return a.key < b.key;
      return tokens::PlaceBefore(a.place, b.place);
    });
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.record) continue;
      const bool repeats = i > 0 && entries_[i - 1].key == e.key && entries_[i - 1].pair == e.pair;
      if (repeats) {
        if (e.counts) ++other;
        continue;
      }
      file(e.pair, e.place, e.place.at);
    }
    entries_.clear();
  }

 private:
  // A declaration's report time is the time of its place: both are the
  // time FillDerived read.
  struct Entry {
    tokens::EventPlace place;
    uint32_t key = 0, pair = 0;
    bool counts = false, record = false;
  };
  struct Exemplar {
    morvellanobserve::Event event;
    tokens::PreparedUsage prepared;
  };
  void file(uint32_t pair, const tokens::EventPlace& place, const morvellanobserve::Time& at) {
    const Exemplar& ex = *exemplars_[pair];
    tokens::PreparedUsage prepared = ex.prepared;
    prepared.at = at;
    builder_.Add(ex.event, place, prepared);
  }
  uint32_t keyID(const std::string& key) {
    return keys_.try_emplace(key, static_cast<uint32_t>(keys_.size())).first->second;
  }
  uint32_t pairID(const std::string& key, const std::string& model) {
    pair_text_.assign(key);
    pair_text_ += '\0';
    pair_text_ += model;
    auto [it, added] = pairs_.try_emplace(pair_text_, static_cast<uint32_t>(pairs_.size()));
    if (added) exemplars_.emplace_back();
    return it->second;
  }
  tokens::ReportBuilder& builder_;
  const size_t limit_;
  bool direct_ = false;  // past the limit: every declaration is filed as it comes
  std::vector<Entry> entries_;
  std::unordered_map<std::string, uint32_t> keys_, pairs_;
  std::vector<std::optional<Exemplar>> exemplars_;
  std::string key_, model_, pair_text_;
  DeclarationMemo record_memo_;
  bool record_ids_known_ = false;
  std::string record_key_, record_model_;
  uint32_t record_key_id_ = 0, record_pair_id_ = 0;
};

}  // namespace wispen::cmd::detail
