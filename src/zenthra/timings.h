// Timings: how long a Zenthra client or the helper service may take to
// connect and to answer. The program uses the defaults; tests shorten them.
#pragma once

#include <chrono>

namespace zenthra {

struct Timings {
  std::chrono::milliseconds thrift_connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds thrift_reply_timeout = std::chrono::seconds(60);
};

}  // namespace zenthra
