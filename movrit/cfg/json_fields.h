// Records and their JSON keys in one table per record, read and written by the same table so
// a key is spelled once. Time stamps are RFC 3339 text; a field marked omit-empty is left out
// when it is empty text or 0; an optional field is null when absent, and absent when null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "movrit/cfg/store_internal.h"

namespace movrit::cfg::internal {

template <class T, class M>
struct Field {
  using member_type = M;
  std::string_view key;
  M T::*member;
  bool omit_empty = false;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member) {
  return {key, member, false};
}
template <class T, class M>
constexpr Field<T, M> FOmitEmpty(std::string_view key, M T::*member) {
  return {key, member, true};
}

template <class M>
inline constexpr bool kIsOptional = false;
template <class M>
inline constexpr bool kIsOptional<std::optional<M>> = true;

template <class M>
bool IsEmptyValue(const M& v) {
  if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T, class M>
void WriteField(Json& j, const T& record, const Field<T, M>& f) {
  const M& v = record.*(f.member);
  if (f.omit_empty && IsEmptyValue(v)) return;
  if constexpr (std::is_same_v<M, ostrel::Time>) {
    j[f.key] = TimeText(v);
  } else if constexpr (kIsOptional<M>) {
    j[f.key] = v ? Json(*v) : Json(nullptr);  // an absent value is written as null
  } else {
    j[f.key] = v;
  }
}

template <class T, class M>
void ReadField(const Json& j, T& record, const Field<T, M>& f) {
  if constexpr (std::is_same_v<M, ostrel::Time>) {
    ReadTime(j, f.key, record.*(f.member));
  } else if constexpr (kIsOptional<M>) {
    if (const Json* v = FindKey(j, f.key); v != nullptr && !v->is_null()) {
      typename M::value_type value{};
      nakku::ReadMemberValue(*v, f.key, value);
      record.*(f.member) = std::move(value);
    }
  } else {
    ReadKey(j, f.key, record.*(f.member));
  }
}

// The JSON object of record, keys in table order.
template <class T, class Fields>
void WriteFields(Json& j, const T& record, const Fields& fields) {
  j = Json::object();
  std::apply([&](const auto&... f) { (WriteField(j, record, f), ...); }, fields);
}

// Reads every key of the table that j holds; the others keep their values. A record is an
// object: anything else (a list, a text, null) throws, as any value of the wrong type does.
template <class T, class Fields>
void ReadFields(const Json& j, T& record, const Fields& fields) {
  if (!j.is_object()) {
    throw nlohmann::detail::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  std::apply([&](const auto&... f) { (ReadField(j, record, f), ...); }, fields);
}

template <class M>
inline constexpr bool kIsVector = false;
template <class M>
inline constexpr bool kIsVector<std::vector<M>> = true;

// The path below v of the first member that a value of type M does not have, when M is a
// record with a table of its own (an UnknownMember of it is declared beside its to_json), or a
// list or optional value of such records; empty otherwise.
template <class M>
std::string UnknownMemberBelow(const Json& v) {
  if constexpr (kIsOptional<M>) {
    return UnknownMemberBelow<typename M::value_type>(v);
  } else if constexpr (kIsVector<M>) {
    if (!v.is_array()) return {};
    for (size_t i = 0; i < v.size(); ++i) {
      std::string below = UnknownMemberBelow<typename M::value_type>(v[i]);
      if (!below.empty()) return "[" + std::to_string(i) + "]" + (below.front() == '[' ? "" : ".") + below;
    }
    return {};
  } else if constexpr (requires { UnknownMember(v, std::type_identity<M>{}); }) {
    return UnknownMember(v, std::type_identity<M>{});
  } else {
    return {};
  }
}

// The path ("smtpConfig.hots", "items[2].name") of the first member of j, at any depth, that
// the table does not name; empty when every member is known or j is not an object.
template <class Fields>
std::string UnknownMemberOf(const Json& j, const Fields& fields) {
  if (!j.is_object()) return {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    std::string below;
    std::apply(
        [&](const auto&... f) {
          auto visit = [&](const auto& field) {
            if (known || field.key != it.key()) return;
            known = true;
            below =
                UnknownMemberBelow<typename std::remove_cvref_t<decltype(field)>::member_type>(it.value());
          };
          (visit(f), ...);
        },
        fields);
    if (!known) return it.key();
    if (!below.empty()) return it.key() + (below.front() == '[' ? "" : ".") + below;
  }
  return {};
}

}  // namespace movrit::cfg::internal

// to_json, from_json and UnknownMember of a record through its field table.
#define MOVRIT_CFG_JSON_FIELDS(Type, table)                                   \
  void to_json(nakku::Json& j, const Type& r) {                               \
    internal::WriteFields(j, r, table);                                       \
  }                                                                           \
  void from_json(const nakku::Json& j, Type& r) {                             \
    internal::ReadFields(j, r, table);                                        \
  }                                                                           \
  std::string UnknownMember(const nakku::Json& j, std::type_identity<Type>) { \
    return internal::UnknownMemberOf(j, table);                               \
  }
