/*
 * Implements the typed readers of the value variant and the builder for host object members.
 * Readers of shared payloads answer null on a kind mismatch instead of throwing, so callers can
 * probe one kind after another.
 */
#include "skrivo/host/host_value.h"

namespace skrivo {

std::optional<std::chrono::system_clock::time_point> SystemTimeOf(TimePoint t) {
  using Clock = std::chrono::system_clock;
  // The limits are rounded inwards to whole microseconds and compared in that unit, so t is
  // converted to the clock's finer unit only once it is known to fit.
  if (t < std::chrono::ceil<std::chrono::microseconds>(Clock::time_point::min()) ||
      t > std::chrono::floor<std::chrono::microseconds>(Clock::time_point::max()))
    return std::nullopt;
  return Clock::time_point(t);
}

// The pointer borrows from the shared payload and is valid only while a HostValue holding that
// payload lives.
const Bytes* HostValue::AsBytes() const {
  auto* p = std::get_if<std::shared_ptr<const Bytes>>(&v_);
  return p ? p->get() : nullptr;
}

const HostList* HostValue::AsList() const {
  auto* p = std::get_if<std::shared_ptr<const HostList>>(&v_);
  return p ? p->get() : nullptr;
}

const HostRecord* HostValue::AsRecord() const {
  auto* p = std::get_if<std::shared_ptr<const HostRecord>>(&v_);
  return p ? p->get() : nullptr;
}

const HostFunction* HostValue::AsFunction() const {
  auto* p = std::get_if<std::shared_ptr<const HostFunction>>(&v_);
  return p ? p->get() : nullptr;
}

// Hands out shared ownership, so the object may outlive this value.
std::shared_ptr<HostObject> HostValue::AsObject() const {
  auto* p = std::get_if<std::shared_ptr<HostObject>>(&v_);
  return p ? *p : nullptr;
}

std::shared_ptr<ScriptRef> HostValue::AsScriptRef() const {
  auto* p = std::get_if<std::shared_ptr<ScriptRef>>(&v_);
  return p ? *p : nullptr;
}

// Scans linearly; a value that is no record and a missing key both give null.
const HostValue* HostValue::Field(std::string_view key) const {
  const HostRecord* r = AsRecord();
  if (r == nullptr) return nullptr;
  for (const HostField& f : *r) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

ObjectSpec& ObjectSpec::Field(std::string name, HostValue value) {
  members_.push_back(Member{std::move(name), std::move(value), nullptr, nullptr, nullptr});
  return *this;
}

ObjectSpec& ObjectSpec::Accessor(std::string name, std::function<HostValue()> get,
                                 std::function<void(Args&)> set) {
  members_.push_back(Member{std::move(name), HostValue(), std::move(get), std::move(set), nullptr});
  return *this;
}

ObjectSpec& ObjectSpec::Method(std::string name, HostFn fn) {
  members_.push_back(Member{std::move(name), HostValue(), nullptr, nullptr, std::move(fn)});
  return *this;
}

}  // namespace skrivo
