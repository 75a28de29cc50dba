#include "base/channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // closed at most once
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, SendWaitsForRoomAndFailsWhenClosedMeanwhile) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::atomic<bool> result{true};
  std::jthread sender([&] { result = ch.Send(2); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveGivesUpOnStopTokenAndDeadline) {
  Channel<int> ch(1);
  const auto start = Channel<int>::Clock::now();
  EXPECT_EQ(ch.Receive({}, start + 30ms), std::nullopt);
  EXPECT_GE(Channel<int>::Clock::now() - start, 30ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt);
  EXPECT_FALSE(ch.Closed());  // giving up leaves the channel open
  EXPECT_TRUE(ch.Send(5));
  EXPECT_EQ(ch.Receive(), 5);
}

TEST(ChannelTest, UnbufferedSendReturnsOnceTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ch.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        while (auto v = ch.Receive()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(i));
        });
      }
    }
    ch.Close();
  }
  EXPECT_EQ(count, kProducers * kPerProducer);
  EXPECT_EQ(sum, long(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace base
