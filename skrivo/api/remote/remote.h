// The remote-client constructors and their constants.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "skrivo/clients/remote_clients.h"
#include "skrivo/host/host_types.h"

namespace skrivo::api::remote {

// The run's log as its client objects write into it; keeps the run's state alive so that lines
// written after the run still carry its script id and name.
class engineLogger final : public clients::RunLogger {
 public:
  explicit engineLogger(std::shared_ptr<const engine::ScriptRun> engine) : engine_(std::move(engine)) {}
  void Debug(std::string_view where, std::string_view message) override;
  void Error(std::string_view where, std::string_view message) override;
  void Info(std::string_view where, std::string_view message) override;
  void Trace(std::string_view where, std::string_view message) override;
  void Warn(std::string_view where, std::string_view message) override;
  base::ContextPtr RunContext() const override;

 private:
  std::shared_ptr<const engine::ScriptRun> engine_;
};

void InstallRemoteClientObjs(Runtime& rt, engine::ScriptRun& run);

}  // namespace skrivo::api::remote
