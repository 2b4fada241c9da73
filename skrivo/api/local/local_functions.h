// The shape of the script functions on local files, folders, archives and child processes: each a
// free function of the run's state and the call's arguments, put into the global scope by name.
#pragma once

#include <span>
#include <string_view>

#include "skrivo/host/host_call.h"
#include "skrivo/host/host_types.h"
#include "skrivo/host/host_value.h"

namespace skrivo::api::local {

using ScriptFn = HostValue (*)(engine::ScriptRun&, Args&);
struct NamedFn {
  std::string_view name;
  ScriptFn fn;
};

// Sets each function as a global of the run, in order.
void InstallFunctions(engine::ScriptRun& se, Runtime& rt, std::span<const NamedFn> fns);

}  // namespace skrivo::api::local
