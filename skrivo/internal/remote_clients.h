// The remote transfer clients as scripts see them: the constants their methods take, the
// seven constructors, and engineLogger, through which every client of a run writes into the
// run's log.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/options.h"
#include "skrivo/internal/host_value.h"

namespace skrivo::internal {

class scriptEngine;

// One per run, shared by every client object of the run; keeps the run's state alive so that
// lines written after the run still carry its script id and name.
class engineLogger final : public clients::Logger {
 public:
  explicit engineLogger(std::shared_ptr<const scriptEngine> engine) : engine_(std::move(engine)) {}
  void Debug(std::string_view where, std::string_view message) override;
  void Error(std::string_view where, std::string_view message) override;
  void Info(std::string_view where, std::string_view message) override;
  void Trace(std::string_view where, std::string_view message) override;
  void Warn(std::string_view where, std::string_view message) override;
  // Ends with the run or on a halt request.
  base::ContextPtr RunContext() const;

 private:
  std::shared_ptr<const scriptEngine> engine_;
};

// The script object of a client's ClientOptions: every field read and written through the
// shared record, so a change applies from the client's next operation.
class clientOptionsObject final : public HostObject {
 public:
  explicit clientOptionsObject(std::shared_ptr<clients::ClientOptions> options)
      : options_(std::move(options)) {}
  void Describe(ObjectSpec& spec) override;

 private:
  std::shared_ptr<clients::ClientOptions> options_;
};

// Makes a new client object for a script; each client package adds its maker to the table.
using ClientMaker = std::function<HostValue(const std::shared_ptr<engineLogger>& logger)>;
// The constructor names in order, each with its maker (empty for a client not built yet).
const std::vector<std::pair<std::string, ClientMaker>>& RemoteClientConstructors();

}  // namespace skrivo::internal
