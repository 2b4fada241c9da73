/*
 * Ends the threads behind open files, singly or for a whole file system.
 */
#include "kavel/pipedfile/transfer.h"

#include <algorithm>

namespace kavel::pipedfile {

const base::Error ErrFileSystemClosed("file system closed");

Transfer::~Transfer() { Abandon(ErrClosedPipe); }

void Transfer::Cancel() {
  if (cancel_) cancel_();
}

void Transfer::Join() {
  std::lock_guard lk(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Transfer::Abandon(const base::Error& err) {
  // The pipe closes first to wake a task blocked on it; joining before that could wait forever.
  if (pipe_) AbortPipe(pipe_, err);
  Cancel();
  Join();
}

void TransferGroup::Add(const TransferPtr& t) {
  std::lock_guard lk(mu_);
  std::erase_if(items_, [](const std::weak_ptr<Transfer>& w) { return w.expired(); });
  items_.push_back(t);
}

void TransferGroup::Shutdown() {
  // Taken out under the lock but abandoned outside it, so that slow joins do not block Add or
  // Size.
  std::vector<std::weak_ptr<Transfer>> items;
  {
    std::lock_guard lk(mu_);
    items.swap(items_);
  }
  for (auto& w : items) {
    if (TransferPtr t = w.lock()) t->Abandon(ErrFileSystemClosed);
  }
}

size_t TransferGroup::Size() {
  std::lock_guard lk(mu_);
  std::erase_if(items_, [](const std::weak_ptr<Transfer>& w) { return w.expired(); });
  return items_.size();
}

}  // namespace kavel::pipedfile
