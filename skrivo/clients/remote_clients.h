// The remote transfer clients as scripts see them: the seven constructors, and RunLogger,
// through which every client of a run writes into the run's log.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/options.h"
#include "skrivo/host/host_value.h"

namespace skrivo::clients {

// One per run, shared by every client object of the run.
class RunLogger : public Logger {
 public:
  // Ends with the run or on a halt request.
  virtual base::ContextPtr RunContext() const = 0;
};

// The script object of a client's ClientOptions: every field read and written through the
// shared record, so a change applies from the client's next operation.
class ClientOptionsObject final : public HostObject {
 public:
  explicit ClientOptionsObject(std::shared_ptr<ClientOptions> options) : options_(std::move(options)) {}
  void Describe(ObjectSpec& spec) override;

 private:
  std::shared_ptr<ClientOptions> options_;
};

// Makes a new client object for a script; each client package adds its maker to the table.
using ClientMaker = std::function<HostValue(const std::shared_ptr<RunLogger>& logger)>;
// The constructor names in order, each with its maker (empty for a client not built yet).
const std::vector<std::pair<std::string, ClientMaker>>& RemoteClientConstructors();

}  // namespace skrivo::clients
