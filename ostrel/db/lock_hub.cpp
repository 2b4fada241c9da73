#include "ostrel/db/lock_hub.h"

#include <algorithm>

namespace ostrel::db {

bool CtxRWLock::TryLock(bool exclusive) {
  std::lock_guard lk(mu_);
  if (!Free(exclusive)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

base::Status CtxRWLock::Lock(const base::ContextPtr& ctx, bool exclusive) {
  if (TryLock(exclusive)) return base::Ok();
  // The context's end wakes this wait. The context may run its callbacks on the thread that
  // notices the end (even this one, inside Done()), so Done() is only asked without mu_ held.
  uint64_t cb = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // A bounded wait also covers a wake-up that fell between the test and the wait.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  base::Status result = base::Ok();
  uint64_t ticket = 0;
  {
    std::lock_guard lk(mu_);
    ++waiters_;
    if (exclusive) {
      ticket = next_ticket_++;
      writers_waiting_.insert(ticket);
      ++waiting_writers_;
    }
  }
  for (;;) {
    if (ctx->Done()) {
      result = base::Fail(ctx->Err());
      break;
    }
    std::unique_lock lk(mu_);
    // A waiting writer takes the lock when it is empty and no earlier writer waits.
    bool free = exclusive ? (!writer_ && readers_ == 0 && *writers_waiting_.begin() == ticket) : Free(false);
    if (free) {
      if (exclusive) {
        writer_ = true;
      } else {
        ++readers_;
      }
      break;
    }
    auto until = std::chrono::steady_clock::now() + kSlice;
    if (auto d = ctx->Deadline(); d && *d < until) until = *d;
    cv_.wait_until(lk, until);
  }
  {
    std::lock_guard lk(mu_);
    --waiters_;
    if (exclusive) {
      writers_waiting_.erase(ticket);
      --waiting_writers_;
    }
  }
  // Readers and later writers held off by a writer that gave up may go on.
  if (!result) cv_.notify_all();
  ctx->Unregister(cb);
  return result;
}

void CtxRWLock::Unlock(bool exclusive) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // A waiter counts itself under mu_ before it looks at the lock, so none is missed.
    wake = waiters_ > 0;
  }
  if (wake) cv_.notify_all();
}

uint32_t DocumentHash(std::string_view collection, std::string_view id) {
  uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 16777619u;
  };
  for (char c : collection) mix(static_cast<unsigned char>(c));
  mix(0x1F);
  for (char c : id) mix(static_cast<unsigned char>(c));
  return h;
}

namespace {
bool IsPowerOfTwo(int64_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}
}  // namespace

LockHub::LockHub(int64_t stripes) {
  if (!IsPowerOfTwo(stripes) || stripes > (int64_t{1} << 30)) stripes = kDefaultDocumentLockStripes;
  stripes_ = std::make_unique<CtxRWLock[]>(static_cast<size_t>(stripes));
  mask_ = static_cast<uint32_t>(stripes - 1);
}

CtxRWLock& LockHub::CollMutex(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = colls_.find(std::string(name));
  if (it == colls_.end()) it = colls_.emplace(std::string(name), std::make_unique<CtxRWLock>()).first;
  return *it->second;
}

void LockHandle::AddCollection(std::string name, bool exclusive) {
  CtxRWLock* mu = &hub_->CollMutex(name);
  colls_.push_back({std::move(name), mu, exclusive});
}

void LockHandle::AddStripe(uint32_t idx, bool exclusive) {
  stripes_.push_back({idx, exclusive});
}

void LockHandle::Normalize() {
  std::sort(colls_.begin(), colls_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // One entry per collection; exclusive wins when both modes were asked for.
  std::vector<CollLockEntry> colls;
  for (auto& e : colls_) {
    if (!colls.empty() && colls.back().name == e.name) {
      colls.back().exclusive = colls.back().exclusive || e.exclusive;
    } else {
      colls.push_back(std::move(e));
    }
  }
  colls_ = std::move(colls);
  std::sort(stripes_.begin(), stripes_.end(), [](const auto& a, const auto& b) { return a.idx < b.idx; });
  std::vector<StripeLockEntry> stripes;
  for (auto& e : stripes_) {
    if (!stripes.empty() && stripes.back().idx == e.idx) {
      stripes.back().exclusive = stripes.back().exclusive || e.exclusive;
    } else {
      stripes.push_back(e);
    }
  }
  stripes_ = std::move(stripes);
}

base::Status LockHandle::Lock(const base::ContextPtr& ctx) {
  for (size_t i = 0; i < colls_.size(); ++i) {
    if (auto st = colls_[i].mu->Lock(ctx, colls_[i].exclusive); !st) {
      for (size_t j = i; j-- > 0;) colls_[j].mu->Unlock(colls_[j].exclusive);
      return st;
    }
  }
  for (size_t i = 0; i < stripes_.size(); ++i) {
    if (auto st = hub_->Stripe(stripes_[i].idx).Lock(ctx, stripes_[i].exclusive); !st) {
      for (size_t j = i; j-- > 0;) hub_->Stripe(stripes_[j].idx).Unlock(stripes_[j].exclusive);
      for (size_t j = colls_.size(); j-- > 0;) colls_[j].mu->Unlock(colls_[j].exclusive);
      return st;
    }
  }
  return base::Ok();
}

bool LockHandle::TryLock() {
  for (size_t i = 0; i < colls_.size(); ++i) {
    if (!colls_[i].mu->TryLock(colls_[i].exclusive)) {
      for (size_t j = i; j-- > 0;) colls_[j].mu->Unlock(colls_[j].exclusive);
      return false;
    }
  }
  for (size_t i = 0; i < stripes_.size(); ++i) {
    if (!hub_->Stripe(stripes_[i].idx).TryLock(stripes_[i].exclusive)) {
      for (size_t j = i; j-- > 0;) hub_->Stripe(stripes_[j].idx).Unlock(stripes_[j].exclusive);
      for (size_t j = colls_.size(); j-- > 0;) colls_[j].mu->Unlock(colls_[j].exclusive);
      return false;
    }
  }
  return true;
}

void LockHandle::Unlock() {
  for (size_t j = stripes_.size(); j-- > 0;) hub_->Stripe(stripes_[j].idx).Unlock(stripes_[j].exclusive);
  for (size_t j = colls_.size(); j-- > 0;) colls_[j].mu->Unlock(colls_[j].exclusive);
  stripes_.clear();
  colls_.clear();
}

void LockHandle::Adopt(LockHandle&& other) {
  for (auto& e : other.colls_) colls_.push_back(std::move(e));
  for (auto& e : other.stripes_) stripes_.push_back(e);
  other.colls_.clear();
  other.stripes_.clear();
}

}  // namespace ostrel::db
