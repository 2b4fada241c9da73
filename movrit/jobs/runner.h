// The job runner: takes the script (a stored script read once by its caller, or a file by
// path), moves the job's entry through its statuses in the job service, makes the job's log,
// builds a fresh engine, runs the script, decides the outcome (done, halted, crashed or
// failed), writes the job's record into the operation log and counts the outcome. It runs on
// its caller's thread and returns when the job is over; the outcome is left in the entry.
//
// A halted script that has not ended within the halt's grace time is interrupted.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "movrit/cfg/scripts.h"
#include "movrit/cfg/store.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_service.h"
#include "scribbet/logger.h"

namespace movrit::jobs {

using Parameter = cfg::Parameter;

// logger is the caller's service log; the job's own lines go to its job log. store is the
// configuration store the job's engine and its operation-log record use. script is the
// stored script as its caller read it (a failed read fails the job).
void RunLoadedScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                        JobService& jobs, JobInfoObj& entry, const base::Result<cfg::Script>& script,
                        std::vector<Parameter> params);
// The same for an entry handed over (a pool job's): returns once the script has ended, and
// the job ends (record, final status, log closed) once its log is on the device, with the logs
// of the jobs that end with it (their records committed in one write of the store). The job's
// thread is free meanwhile, but its pool slot is kept (HoldSlot) until its final status is
// shown. The pool's Wait waits for that too.
void RunLoadedScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                        JobService& jobs, const JobInfoPtr& entry, const base::Result<cfg::Script>& script,
                        std::vector<Parameter> params);
// The same, reading the stored script by id first.
void RunScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                  JobService& jobs, const JobInfoPtr& entry, std::string_view script_id,
                  std::vector<Parameter> params);
void RunFileJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                JobService& jobs, const JobInfoPtr& entry, std::string_view file_path,
                std::vector<Parameter> params);
void RunScriptJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                  JobService& jobs, JobInfoObj& entry, std::string_view script_id,
                  std::vector<Parameter> params);
void RunFileJob(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
                JobService& jobs, JobInfoObj& entry, std::string_view file_path,
                std::vector<Parameter> params);

// The common run of both (the job has ended when it returns).
void runScript(const base::ContextPtr& ctx, const scribbet::LoggerPtr& logger, cfg::Store& store,
               JobService& jobs, JobInfoObj& entry, std::vector<Parameter> params, std::string_view script_id,
               std::string_view script_name, std::string_view source);

// Saves the job's record in the operation log. The runner logs a failure in the service log
// and, for a job that ran, in the job's log; such a job then does not show done, but crashed
// with the reason (a halted one keeps its status, with the reason).
[[nodiscard]] base::Status persistJobRecord(cfg::Store& store, const JobInfoObj& entry,
                                            std::string_view script_name, std::string_view log_path);
// The record persistJobRecord saves.
[[nodiscard]] cfg::JobRecord JobRecordOf(const JobInfoObj& entry, std::string_view script_name,
                                         std::string_view log_path);

}  // namespace movrit::jobs
