// Timings: the acknowledge endpoint's waits. The daemon holds one set
// (daemons::Timings::ack) and hands it to every endpoint it starts. The
// program uses the defaults; tests shorten them.
#pragma once

#include <chrono>

namespace ack {

struct Timings {
  std::chrono::milliseconds bind_retry = std::chrono::seconds(5);      // next bind attempt
  std::chrono::milliseconds request_limit = std::chrono::seconds(30);  // to send one request
  // To finish the TLS handshake, and to begin each request (its first
  // byte, also on a kept-alive connection).
  std::chrono::milliseconds first_byte_limit = std::chrono::seconds(5);
  // How long Close waits, at most, for the acknowledgement calls in flight
  // to end.
  std::chrono::milliseconds close_wait = std::chrono::seconds(2);
};

}  // namespace ack
