// Helpers of the index tests: a store in a temporary folder and small readers of its keys.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "ostrel/db/index/index_common.h"
#include "ostrel/db/keys.h"
#include "ostrel/engine/engine.h"
#include "ostrel/value_json.h"

namespace ostrel::db::index::testing {

class IndexStore {
 public:
  IndexStore() {
    auto e = engine::CelerantEngine::New(dir_ / "store");
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    engine_ = EnginePtr(std::move(*e));
  }
  ~IndexStore() { (void)engine_->Close(); }
  const EnginePtr& engine() const { return engine_; }

  // Every key of [lo, lo + 0xFF).
  std::vector<std::string> Keys(const std::string& lo) const {
    std::vector<std::string> out;
    auto st =
        IterateEngineKeys(*engine_, lo, PrefixEnd(lo), false, [&](std::string_view k) -> base::Result<bool> {
          out.emplace_back(k);
          return true;
        });
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return out;
  }
  std::string Get(const std::string& key) const {
    auto v = engine_->Get(IndexBg(), key);
    return v ? *v : std::string("<missing>");
  }
  // Stores a document record {"meta":{"ts":1},"doc":json}.
  void PutDoc(const std::string& coll, const std::string& id, const std::string& json) const {
    auto st =
        engine_->Put(IndexBg(), makeDocIdForEngine(coll, id), R"({"meta":{"ts":1},"doc":)" + json + "}");
    EXPECT_TRUE(st);
  }

 private:
  base::testing::TempDir dir_;
  EnginePtr engine_;
};

inline DocumentMap Doc(const std::string& json) {
  auto m = DecodeMapJSON(json);
  EXPECT_TRUE(m) << json;
  return m ? *m : DocumentMap{};
}

// Shows separators and other control bytes readably in failure messages.
inline std::string Show(std::string_view k) {
  std::string out;
  for (unsigned char c : k) {
    if (c == 0x1F) {
      out += "|";
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ostrel::db::index::testing
