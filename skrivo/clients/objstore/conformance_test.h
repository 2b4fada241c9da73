// The behaviour every object-store client shares, run by each client's test binary against its
// own real server (s3rver, azurite, the GCS fake) on loopback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/testing/object_stores.h"
#include "skrivo/clients/objstore/object_client.h"
#include "skrivo/clients/test_logger.h"

namespace skrivo::clients::objstore::testing {

// The one server of a kind this test process starts (on first use); null, with the failure
// reported, when it cannot start.
base::testing::ObjectStoreServer* SharedServer(base::testing::ObjectStoreKind kind);

struct Store {
  std::string name;
  // The server the store's tests run against (SharedServer).
  base::testing::ObjectStoreKind kind;
  // A client for bucket, given the logger and the run's context, connected.
  std::function<std::shared_ptr<ObjectClient>(const std::string& bucket, std::shared_ptr<Logger>,
                                              base::ContextPtr)>
      connect;
  // How the store's listing and transfer messages name an object.
  std::function<std::string(const std::string& bucket, const std::string& key)> shown;
};

// Store::connect for clients that make(bucket, log) builds unconnected: the run's context is
// set and Connect called (a failure shows in the tests that use the client).
template <typename Client>
auto ConnectedBy(std::shared_ptr<Client> (*make)(const std::string& bucket, std::shared_ptr<Logger> log)) {
  return [make](const std::string& bucket, std::shared_ptr<Logger> log, base::ContextPtr ctx) {
    std::shared_ptr<Client> c = make(bucket, std::move(log));
    c->SetContext(std::move(ctx));
    (void)c->Connect();
    return std::static_pointer_cast<ObjectClient>(c);
  };
}

// The name of each client's one instantiation of the table.
inline std::string ServerParamName(const ::testing::TestParamInfo<const Store*>&) {
  return "Server";
}

class ObjectClientConformance : public ::testing::TestWithParam<const Store*> {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::shared_ptr<ObjectClient> Client(base::ContextPtr ctx = base::Context::Background());
  std::string L(const std::string& rel = "") const { return rel.empty() ? local_ : local_ + "/" + rel; }

  const Store& store() const { return *GetParam(); }
  std::string bucket_;
  std::string local_;
  std::shared_ptr<clients::testing::RecordingLogger> log_;
};

}  // namespace skrivo::clients::objstore::testing
