// Ownership of the streaming task behind an open file. The task is joined exactly once, by
// whichever comes first: the file's close, the file's destruction, or the shutdown of the
// group of the file system that made it. So a file its caller never closes cannot keep its
// task or its temporary file past the life of that file system.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavel/pipedfile/pipe.h"

namespace kavel::pipedfile {

class Transfer {
 public:
  // pipe: the pipe the task uses; cancel (may be empty) stops the task's waits outside the pipe.
  explicit Transfer(std::shared_ptr<PipeState> pipe, base::CancelFunc cancel = {})
      : pipe_(std::move(pipe)), cancel_(std::move(cancel)) {}
  // Abandons a task still running.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs fn on the task's own thread. fn must not hold the Transfer itself.
  template <typename Fn>
  void Start(Fn&& fn) {
    std::lock_guard lk(join_mu_);
    thread_ = std::thread(std::forward<Fn>(fn));
  }
  // Asks the task to stop its waits outside the pipe (the cancel function).
  void Cancel();
  // Waits for the task to end.
  void Join();
  // Closes both pipe sides with err, cancels, and waits for the task to end.
  void Abandon(const base::Error& err);

 private:
  std::shared_ptr<PipeState> pipe_;
  base::CancelFunc cancel_;
  std::mutex join_mu_;
  std::thread thread_;
};

using TransferPtr = std::shared_ptr<Transfer>;

// The transfers of one file system, abandoned together when it goes.
class TransferGroup {
 public:
  TransferGroup() = default;
  ~TransferGroup() { Shutdown(); }
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  void Add(const TransferPtr& t);
  // Abandons every transfer still running (with ErrFileSystemClosed) and waits for them.
  void Shutdown();
  // Transfers still tracked (ended ones are dropped as new ones come).
  size_t Size();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Transfer>> items_;
};

// "file system closed": the outcome of a transfer abandoned with its file system.
extern const base::Error ErrFileSystemClosed;

}  // namespace kavel::pipedfile
