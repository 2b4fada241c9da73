// One server or fake for the whole test binary: started by the first test that asks for it
// and stopped when the binary ends. A start that fails fails that test and every later one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace skrivo::testing {

template <typename Server>
Server& SharedServer() {
  static std::unique_ptr<Server> s = [] {
    auto started = Server::Start();
    if (!started) ADD_FAILURE() << started.error().message();
    return started ? std::move(*started) : nullptr;
  }();
  if (!s) throw std::runtime_error("the server did not start");
  return *s;
}

}  // namespace skrivo::testing
