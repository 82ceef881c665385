#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

// The most messages, and payload bytes, handed to the decoding threads (all
// of them together) and not yet handled; the loop waits beyond either. Each
// message counts kMessageOverhead bytes beside its payload, so that a flood
// of tiny messages is bounded too and Ctrl-C is followed by a moment's work
// at most. Small packets need the room: with 10,000 the polling thread
// waited for the decoding threads so often that the client's own queue
// passed its 100,000 messages, and the client then stops fetching a
// partition for most of a second.
const size_t kMaxMessagesInFlight = 30000;
const size_t kMaxBytesInFlight = 8 * 1024 * 1024;
const size_t kMessageOverhead = 256;

// What is in flight between the polling thread and the decoding threads,
// bounded as a whole: however the partitions fall on the threads, the
// polling thread waits only once all of them together hold
// kMaxMessagesInFlight messages or kMaxBytesInFlight bytes, so one thread
// that lags for a moment does not stop the polling while others are idle.
class InFlightBound {
public:
  // Waits while `messages` and `bytes` more would pass a bound (unless
  // nothing is in flight), then counts them in.
  void enter(size_t messages, size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return messages_ == 0 || (messages_ + messages <= kMaxMessagesInFlight &&
                                bytes_ + bytes <= kMaxBytesInFlight);
    });
    messages_ += messages;
    bytes_ += bytes;
  }

  // Counts out what a decoding thread has handled.
  void leave(size_t messages, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_ -= messages;
      bytes_ -= bytes;
    }
    changed_.notify_all();
  }

  // Returns once everything counted in has been handled.
  void awaitNone() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return messages_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Handed and not yet handled, the batches being handled included.
  size_t messages_ = 0;
  size_t bytes_ = 0;
};
