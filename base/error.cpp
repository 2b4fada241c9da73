/*
 * Implements Error as a shared pointer to an immutable Rep, where null means no error. Wrapping
 * builds a new Rep that points at the cause's Rep, forming a chain that code() and Is() walk from
 * the outermost error inwards. The full text is composed at creation, so message() just returns
 * it.
 */
#include "base/error.h"

#include <cstring>

namespace base {

struct Error::Rep {
  std::string message;
  std::shared_ptr<const Rep> cause;
  int code = 0;
  const ErrorDomain* domain = nullptr;
  std::string own_message;  // set for domain errors only
};

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr, 0, nullptr, {}})) {}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  // A cause without an error has a null rep_, which simply ends the chain here.
  return Error(std::make_shared<Rep>(Rep{std::move(message), cause.rep_, 0, nullptr, {}}));
}

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += text;
  return Error(std::make_shared<Rep>(Rep{std::move(message), nullptr, code, nullptr, {}}));
}

Error Error::InDomain(const ErrorDomain& domain, std::string message, const Error& cause) {
  std::string text = message;
  if (!cause.ok()) {
    text += ": ";
    text += cause.message();
  }
  // With message "save" and cause "disk full", the text is "save: disk full" and own_message stays
  // "save".
  return Error(std::make_shared<Rep>(Rep{std::move(text), cause.rep_, 0, &domain, std::move(message)}));
}

const ErrorDomain* Error::domain() const noexcept { return rep_ ? rep_->domain : nullptr; }

const std::string& Error::own_message() const noexcept {
  if (rep_ && rep_->domain) return rep_->own_message;
  return message();
}

const std::string& Error::message() const noexcept {
  // Gives the no-error case a string to refer to. Otherwise the reference points into the Rep and
  // lasts as long as some Error holds it.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::code() const noexcept {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code != 0) return r->code;
  }
  return 0;
}

bool Error::Is(const Error& target) const noexcept {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Compares records, not texts: two errors created separately with the same message do not
    // match.
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace base
