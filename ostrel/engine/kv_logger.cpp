#include "ostrel/engine/kv_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace ostrel::engine {
namespace {

class DiscardLog final : public EngineLog {
 public:
  void Write(const EngineLogEntry&) override {}
};

class KvNullLogger final : public rocksdb::Logger {
 public:
  KvNullLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  void Logv(const char*, va_list) override {}
  void Logv(const rocksdb::InfoLogLevel, const char*, va_list) override {}
};

class KvStoreLogger final : public rocksdb::Logger {
 public:
  explicit KvStoreLogger(EngineLogPtr log) : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), log_(std::move(log)) {}

  void Logv(const char* format, va_list ap) override { Emit(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel()) return;
    Emit(level, format, ap);
  }

 private:
  void Emit(rocksdb::InfoLogLevel level, const char* format, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
      text.assign(small, static_cast<size_t>(n));
    } else {
      text.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, ap);
      text.resize(static_cast<size_t>(n));
    }
    EngineLogEntry entry;
    entry.comment = text;
    switch (level) {
      case rocksdb::InfoLogLevel::WARN_LEVEL:
        entry.severity = scribbet::SeverityWarn;
        break;
      case rocksdb::InfoLogLevel::ERROR_LEVEL:
        entry.severity = scribbet::SeverityError;
        break;
      case rocksdb::InfoLogLevel::FATAL_LEVEL:
        entry.severity = scribbet::SeverityError;
        entry.tag = kStoreFatalTag;
        break;
      default:
        entry.severity = scribbet::SeverityInfo;
        break;
    }
    log_->Write(entry);
  }

  EngineLogPtr log_;
};

}  // namespace

EngineLogPtr NewDiscardLog() { return std::make_shared<DiscardLog>(); }

std::shared_ptr<rocksdb::Logger> NewKvNullLogger() { return std::make_shared<KvNullLogger>(); }

std::shared_ptr<rocksdb::Logger> NewKvStoreLogger(EngineLogPtr log) {
  return std::make_shared<KvStoreLogger>(std::move(log));
}

}  // namespace ostrel::engine
