#include "movrit/scripting/job_extension.h"

#include <chrono>
#include <memory>
#include <string>

#include "movrit/scripting/halt.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace movrit::scripting {
namespace {

using skrivo::Args;
using skrivo::HostValue;
using skrivo::Runtime;

// How often a script waiting for its halt signal looks whether its run was interrupted.
constexpr auto kInterruptPoll = std::chrono::milliseconds(20);

struct JobGlobals {
  const HaltRegistry* halts;
  std::string job_id;
  std::vector<Parameter> params;
  HaltEntryPtr halt;

  HostValue HaltSignalReceived() const { return HostValue(halts->IsHaltRequested(job_id)); }

  // Waits for the halt signal, but never past the run itself: when the run's timeout passes
  // or its context ends, the interpreter is interrupted and the wait returns so the
  // interruption can end the script.
  HostValue WaitForHaltSignal(Runtime& rt) const {
    if (halts->IsHaltRequested(job_id)) return HostValue();
    // Watcher events posted to the run are delivered while the script waits.
    rt.WaitRunningPosted(
        std::chrono::steady_clock::time_point::max(), [this] { return halt->Fired(); }, kInterruptPoll);
    // Interrupted: ends the call as an interruption, which the script cannot catch.
    if (!halt->Fired()) throw skrivo::PendingException{};
    return HostValue();
  }

  HostValue Param(Args& a) const {
    const std::string name = a.Text(0);
    for (const Parameter& p : params) {
      if (p.Name == name) return HostValue(p.Value);
    }
    return HostValue();
  }

  static void Install(const std::shared_ptr<const JobGlobals>& self, Runtime& rt) {
    const std::string& job_id = self->job_id;
    rt.SetGlobal("JobID", HostValue(job_id));
    rt.SetGlobal("HaltSignalReceived",
                 HostValue::Function([self](Args&) { return self->HaltSignalReceived(); }));
    rt.SetGlobal("WaitForHaltSignal",
                 HostValue::Function([self](Args& a) { return self->WaitForHaltSignal(a.runtime()); }));
    const HostValue param = HostValue::Function([self](Args& a) { return self->Param(a); });
    rt.SetGlobal("Params", param);
    rt.SetGlobal("Param", param);
    rt.SetGlobal("EVT_CREATE", HostValue("Create"));
    rt.SetGlobal("EVT_WRITE", HostValue("Write"));
    rt.SetGlobal("EVT_REMOVE", HostValue("Remove"));
    rt.SetGlobal("EVT_RENAME", HostValue("Rename"));
    rt.SetGlobal("EVT_CHMOD", HostValue("Chmod"));
    rt.SetGlobal("EVT_MODIFY", HostValue("Modify"));
  }
};

}  // namespace

skrivo::ExtensionFn JobExtension(HaltRegistry& halts, std::string_view job_id, std::vector<Parameter> params) {
  return JobExtension(halts, job_id, std::move(params), halts.RegisterHaltSignal(job_id));
}

skrivo::ExtensionFn JobExtension(const HaltRegistry& halts, std::string_view job_id, std::vector<Parameter> params,
                                 HaltEntryPtr signal) {
  auto globals = std::make_shared<const JobGlobals>(
      JobGlobals{&halts, std::string(job_id), std::move(params), std::move(signal)});
  return [globals](Runtime& rt) { JobGlobals::Install(globals, rt); };
}

}  // namespace movrit::scripting
