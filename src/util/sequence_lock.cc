#include "util/sequence_lock.h"

namespace util {

void SequenceLock::Lock() {
  std::unique_lock<std::mutex> g(ch_lock_);
  auto entry = std::make_unique<SequenceChannel>();
  entry->seq = g_seq_++;
  SequenceChannel* mine = entry.get();
  seq_chs_.push_back(std::move(entry));
  // The head check and the waiting mark happen together under ch_lock_: an
  // Unlock either sees the mark and wakes us, or has already made us the head.
  while (seq_chs_.front().get() != mine) {
    mine->wait = true;
    mine->ch.wait(g);
  }
  mine->wait = false;
  g.unlock();
  acquire_lock_.lock();
}

void SequenceLock::Unlock() {
  {
    std::lock_guard<std::mutex> g(ch_lock_);
    if (!seq_chs_.empty()) seq_chs_.pop_front();
  }
  acquire_lock_.unlock();
  std::lock_guard<std::mutex> g(ch_lock_);
  if (!seq_chs_.empty() && seq_chs_.front()->wait) seq_chs_.front()->ch.notify_one();
}

uint64_t SequenceLock::NextTicket() const {
  std::lock_guard<std::mutex> g(ch_lock_);
  return g_seq_;
}

std::size_t SequenceLock::QueueLength() const {
  std::lock_guard<std::mutex> g(ch_lock_);
  return seq_chs_.size();
}

std::unique_ptr<SequenceLock> NewSequenceLock() { return std::make_unique<SequenceLock>(); }

}  // namespace util
