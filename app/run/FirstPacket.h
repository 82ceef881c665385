#pragma once

#include <atomic>

#include "schema/S22.hh"

// The first packet's summary ("Primo ricevuto", then its header), printed
// once in the run by whichever decoding thread decodes a packet first.
class FirstPacket {
public:
  // Prints `packet`'s summary if no packet has been shown yet.
  void offer(const S22::S22 &packet) {
    if (!shown_.load(std::memory_order_relaxed) && !shown_.exchange(true)) {
      print(packet);
    }
  }

private:
  static void print(const S22::S22 &packet);

  std::atomic<bool> shown_{false};
};
