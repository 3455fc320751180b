// Small concurrency pieces of the cluster store: a one-shot signal and an
// unbuffered hand-over channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace datastore {

using Duration = std::chrono::steady_clock::duration;

// A one-shot signal: once fired it stays fired. Waiters and subscribers are
// woken when it fires.
class Signal {
 public:
  void Fire() {
    // cb_mu_ is held from before the copy until every call is done, so that
    // Unsubscribe cannot return while a copied function may still run
    std::lock_guard<std::mutex> cb(cb_mu_);
    std::vector<std::function<void()>> subs;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (fired_) return;
      fired_ = true;
      for (auto& [id, fn] : subs_) subs.push_back(fn);
    }
    cv_.notify_all();
    for (auto& fn : subs) fn();
  }
  bool Fired() const {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }
  // Waits at most d; true when the signal has fired.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, d, [&] { return fired_; });
  }
  void Wait() const {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return fired_; });
  }
  // Calls fn when the signal fires (at once when it has fired already).
  // Returns an id for Unsubscribe.
  uint64_t Subscribe(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!fired_) {
        uint64_t id = ++next_id_;
        subs_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  // After it returns the subscriber's function is not running and will
  // not be called.
  void Unsubscribe(uint64_t id) {
    {
      std::lock_guard<std::mutex> g(mu_);
      subs_.erase(id);
    }
    std::lock_guard<std::mutex> cb(cb_mu_);  // waits for a Fire that is calling it
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::mutex cb_mu_;  // held while subscribers are called
  bool fired_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> subs_;
};

using StopSignal = std::shared_ptr<Signal>;

inline StopSignal NewStopSignal() { return std::make_shared<Signal>(); }

// Keeps a subscription for the life of a scope.
class Subscription {
 public:
  Subscription(const std::shared_ptr<Signal>& s, std::function<void()> fn) : s_(s) {
    if (s_) id_ = s_->Subscribe(std::move(fn));
  }
  ~Subscription() {
    if (s_ && id_) s_->Unsubscribe(id_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  std::shared_ptr<Signal> s_;
  uint64_t id_ = 0;
};

// An unbuffered channel: a sender waits until a receiver has taken its value.
// Closing wakes every receiver; receiving from a closed, empty channel gives
// nothing.
template <class T>
class Chan {
 public:
  // Hands v over; waits for a receiver. Gives up (false) when the channel is
  // closed or one of the abort signals fires first.
  bool Send(T v, const std::vector<std::shared_ptr<Signal>>& abort = {}) {
    std::vector<std::unique_ptr<Subscription>> subs;
    for (const auto& s : abort) {
      subs.push_back(std::make_unique<Subscription>(s, [this] {
        std::lock_guard<std::mutex> g(mu_);
        cv_.notify_all();
      }));
    }
    auto aborted = [&] {
      for (const auto& s : abort) {
        if (s && s->Fired()) return true;
      }
      return false;
    };
    std::unique_lock<std::mutex> g(mu_);
    // wait for the slot
    cv_.wait(g, [&] { return closed_ || !slot_ || aborted(); });
    if (closed_ || aborted()) return false;
    slot_ = std::move(v);
    uint64_t my = ++sent_;
    cv_.notify_all();
    cv_.wait(g, [&] { return taken_ >= my || closed_ || aborted(); });
    if (taken_ >= my) return true;
    // not taken: withdraw the value
    slot_.reset();
    taken_ = my;
    cv_.notify_all();
    return false;
  }

  // Waits for a value; nothing when the channel is closed.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return slot_.has_value() || closed_; });
    return TakeLocked();
  }

  // Waits at most d. The second value tells whether the channel is closed.
  template <class Rep, class Period>
  std::pair<std::optional<T>, bool> RecvFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, d, [&] { return slot_.has_value() || closed_; });
    auto v = TakeLocked();
    return {std::move(v), closed_ && !v};
  }

  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (!slot_) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    taken_ = sent_;
    cv_.notify_all();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace datastore
