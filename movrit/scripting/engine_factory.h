// The engine factory: a fresh script engine for every job run, wired to the configuration
// store (named secrets, stored file-system definitions, mail and messaging settings), the
// metrics and the job's own logger, with the job globals added.
#pragma once

#include <string_view>
#include <vector>

#include "movrit/cfg/store.h"
#include "movrit/scripting/job_extension.h"
#include "scribbet/logger.h"
#include "skrivo/engine.h"

namespace movrit::scripting {

// The service's name and the program's version, as HTTP clients of scripts announce them.
inline constexpr std::string_view kServiceName = "tarvoline-movrit";
inline constexpr std::string_view kProgramVersion = "4.1.2";

// "tarvoline-movrit/4.1.2"
[[nodiscard]] std::string UserAgent();

// One engine for one run: call it just before the run (it registers the job's halt signal in
// halts, which must outlive the run; signal_out, when given, receives that signal). The run's
// secrets, file-system definitions and settings come from store, which must outlive the run.
[[nodiscard]] skrivo::SkrivoEngine NewEngine(cfg::Store& store, HaltRegistry& halts,
                                             scribbet::LoggerPtr logger, std::string_view job_id,
                                             std::string_view triggered_by, std::vector<Parameter> params,
                                             HaltEntryPtr* signal_out = nullptr);

// Compiles source as a strict-mode script without a name, without running it; the error is
// the compiler's text.
[[nodiscard]] base::Status CheckScriptSyntax(std::string_view source);

// The settings hooks' mapping of the store's current server settings (protected values in
// clear, or empty when they cannot be decrypted).
[[nodiscard]] skrivo::SMTPConfig SMTPConfigFromSettings(const cfg::Store& store);
[[nodiscard]] skrivo::TwilioConfig TwilioConfigFromSettings(const cfg::Store& store);
[[nodiscard]] skrivo::SlackConfig SlackConfigFromSettings(const cfg::Store& store);

}  // namespace movrit::scripting
