// The insert, update and upsert families of a collection view, written once over the view's
// SetJSON and SetManyJSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nakku/json.h"
#include "ostrel/collection.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {

// Reduces the whole family of writes to two calls, SetJSON and SetManyJSON, which Base or a class
// derived from this one supplies. The insert, update and upsert methods pick a mode and go on to
// Set, SetMany or their JSON forms; values are encoded to text on the way, while text passes
// through as it is. Reads work alike: GetJSON and GetAndDecode build on Get, and GetMany on
// GetManyEx. Calls go through this-> because Base is a template parameter, whose members are not
// found by plain name.
template <class Base>
class WriteFamily : public Base {
 protected:
  // Told of a value that does not encode, before the write is refused (the handle logs it).
  virtual void NoteEncodeFailure(std::string_view /*op*/, const base::Error& /*err*/) {}

 private:
  // Hands the hook the same wrapped error that it returns, and leaves turning it into a failed
  // result to the calling method.
  base::Error EncodeFailed(std::string_view op, const base::Error& cause) {
    auto err = WrapError(cause, "failed to encode object to JSON");
    NoteEncodeFailure(op, err);
    return err;
  }

 public:
  using Ctx = base::ContextPtr;

  base::Result<std::string> Set(const Ctx& ctx, const SetOptionsPtr& opts,
                                const nakku::Json& value) override {
    auto text = nakku::EncodeJSON(value);
    if (!text) return base::Fail(EncodeFailed("Set", text.error()));
    return this->SetJSON(ctx, opts, *text);
  }
  // Encodes the whole list before writing: if the third of five values fails, SetManyJSON is not
  // called and none of the five is written. The texts keep the order of the values.
  base::Result<IDs> SetMany(const Ctx& ctx, const SetOptionsPtr& opts, const JsonValues& values) override {
    JsonTexts texts;
    for (const auto& v : values) {
      auto text = nakku::EncodeJSON(v);
      if (!text) return base::Fail(EncodeFailed("SetMany", text.error()));
      texts.push_back(std::move(*text));
    }
    return this->SetManyJSON(ctx, opts, texts);
  }

  base::Result<std::string> Insert(const Ctx& c, const nakku::Json& v) override {
    return this->Set(c, Mode(SetMode::Insert), v);
  }
  // Text skips the encoder, so NoteEncodeFailure is not called on this path.
  base::Result<std::string> InsertJSON(const Ctx& c, std::string_view j) override {
    return this->SetJSON(c, Mode(SetMode::Insert), j);
  }
  base::Result<IDs> InsertMany(const Ctx& c, const JsonValues& v) override {
    return this->SetMany(c, Mode(SetMode::Insert), v);
  }
  base::Result<IDs> InsertManyJSON(const Ctx& c, const JsonTexts& j) override {
    return this->SetManyJSON(c, Mode(SetMode::Insert), j);
  }
  base::Result<std::string> Update(const Ctx& c, const nakku::Json& v) override {
    return this->Set(c, Mode(SetMode::Update), v);
  }
  base::Result<std::string> UpdateJSON(const Ctx& c, std::string_view j) override {
    return this->SetJSON(c, Mode(SetMode::Update), j);
  }
  base::Result<IDs> UpdateMany(const Ctx& c, const JsonValues& v) override {
    return this->SetMany(c, Mode(SetMode::Update), v);
  }
  base::Result<IDs> UpdateManyJSON(const Ctx& c, const JsonTexts& j) override {
    return this->SetManyJSON(c, Mode(SetMode::Update), j);
  }
  base::Result<std::string> Upsert(const Ctx& c, const nakku::Json& v) override {
    return this->Set(c, Mode(SetMode::Upsert), v);
  }
  base::Result<std::string> UpsertJSON(const Ctx& c, std::string_view j) override {
    return this->SetJSON(c, Mode(SetMode::Upsert), j);
  }
  base::Result<IDs> UpsertMany(const Ctx& c, const JsonValues& v) override {
    return this->SetMany(c, Mode(SetMode::Upsert), v);
  }
  base::Result<IDs> UpsertManyJSON(const Ctx& c, const JsonTexts& j) override {
    return this->SetManyJSON(c, Mode(SetMode::Upsert), j);
  }

  base::Result<std::string> GetJSON(const Ctx& ctx, const std::string& id,
                                    const ConditionGroupPtr& cond) override {
    ASSIGN_OR_RETURN(auto doc, this->Get(ctx, id, cond));
    return doc->JSON();
  }
  // When Get fails, Decode is not reached and target keeps its old content.
  base::Status GetAndDecode(const Ctx& ctx, const std::string& id, nakku::Json& target,
                            const ConditionGroupPtr& cond) override {
    ASSIGN_OR_RETURN(auto doc, this->Get(ctx, id, cond));
    return doc->Decode(target);
  }
  base::Result<CursorPtr> GetMany(const Ctx& ctx, GetByCond by, const JsonTexts& texts) override {
    return this->GetManyEx(ctx, by, 0, 0, texts);
  }

 protected:
  // Calls SetOpt() for each write and sets just the mode on the result, so the shortcut methods
  // carry no other option; a write that needs one goes through Set or SetJSON with its own opts.
  static SetOptionsPtr Mode(SetMode m) {
    auto o = SetOpt();
    o->WithMode(m);
    return o;
  }
};

}  // namespace ostrel::db::docs
