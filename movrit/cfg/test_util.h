// Tests of the store: a temporary ProgramData folder with the store opened in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "movrit/cfg/store.h"
#include "movrit/cfg/store_internal.h"
#include "scribbet/logger.h"

namespace movrit::cfg::testing {

// A temporary folder named by ProgramData for the life of the object; DORVIK_EK is cleared.
class TempProgramData {
 public:
  TempProgramData() {
    ::setenv("ProgramData", dir_.path().c_str(), 1);
    ::unsetenv("DORVIK_EK");
  }
  ~TempProgramData() { ::unsetenv("ProgramData"); }
  TempProgramData(const TempProgramData&) = delete;
  TempProgramData& operator=(const TempProgramData&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  base::testing::TempDir dir_;
};

// The store of the configuration folder of $ProgramData, or null after a test failure.
inline std::unique_ptr<Store> OpenStore() {
  auto store = Store::Open(scribbet::NewDiscard());
  if (!store) {
    ADD_FAILURE() << "could not open the store: " << store.error().message();
    return nullptr;
  }
  return std::move(*store);
}

// The raw stored body of a document.
inline nakku::Json RawDoc(const Store& store, const char* collection, const std::string& id) {
  auto c = collection == std::string(internal::kOpLog) ? internal::OpLogCollection(store)
                                                       : internal::ConfigCollection(store, collection);
  nakku::Json body;
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return body;
  }
  auto st = (*c)->GetAndDecode(internal::Bg(), id, body, nullptr);
  EXPECT_TRUE(st) << st.error().message();
  return body;
}

// A store opened in its own temporary ProgramData, closed at the end of the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore();
    ASSERT_TRUE(store_);
  }
  void TearDown() override { store_.reset(); }
  Store& store() { return *store_; }

  TempProgramData data_;
  std::unique_ptr<Store> store_;
};

// The text of an error result, or "" for success.
template <class R>
std::string ErrText(const R& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace movrit::cfg::testing
