#include "base/channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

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
  // Most likely the sender waits for room by now; the channel cannot tell,
  // and a Send that comes after the close fails the same.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

// A producer that only ever tries hears once that there is room again: after
// a refused TrySend, when the receivers have drained the channel to half.
TEST(ChannelTest, RoomHookAfterARefusedTrySend) {
  Channel<int> ch(4);
  int calls = 0;
  ch.SetRoomHook([&] {
    ++calls;
    // Called outside the channel's lock: the channel can be used from here.
    EXPECT_TRUE(ch.TrySend(100));
  });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_EQ(ch.Receive(), 0);
  EXPECT_EQ(calls, 0);  // room, but nobody was refused
  ASSERT_TRUE(ch.TrySend(4));
  EXPECT_FALSE(ch.TrySend(5));  // refused: the hook is due at half
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(calls, 0);  // 3 left, above half
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(calls, 1);  // 2 left: half, and the hook refilled one
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), 4);
  EXPECT_EQ(ch.Receive(), 100);
  EXPECT_EQ(calls, 1);  // once per refusal
}

// Clear takes back what no receiver reached; a sender waiting for room
// goes in, and what comes after the clearing is delivered as usual.
// A receiver that does not wait hears once when to look again: after the
// next value (Send or TrySend) or the close; never while a value or the
// close is there already.
TEST(ChannelTest, ReadyHookOnceAfterTheNextValueOrTheClose) {
  Channel<int> ch(2);
  int calls = 0;
  auto hook = [&] {
    ++calls;
    // Called outside the channel's lock: the channel can be used from here.
    EXPECT_FALSE(ch.NotifyWhenReady([] {}));
  };
  ASSERT_TRUE(ch.NotifyWhenReady(hook));
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(ch.Send(2));
  EXPECT_EQ(calls, 1);                     // once only
  EXPECT_FALSE(ch.NotifyWhenReady(hook));  // values wait: nothing is armed
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  ASSERT_TRUE(ch.NotifyWhenReady(hook));
  ASSERT_TRUE(ch.Send(3));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  ASSERT_TRUE(ch.NotifyWhenReady(hook));
  ch.Close();
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(ch.NotifyWhenReady(hook));  // closed
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(calls, 3);
}

// The hook of an unbuffered channel comes while the sender still waits for
// a receiver: a receiver woken by it takes the value and the send returns.
TEST(ChannelTest, ReadyHookOfAnUnbufferedSendLetsTheReceiverTakeIt) {
  Channel<int> ch(0);
  std::atomic<int> taken{0};
  std::jthread receiver;
  ASSERT_TRUE(ch.NotifyWhenReady(
      [&] { receiver = std::jthread([&] { taken = ch.TryReceive().value_or(-1); }); }));
  EXPECT_TRUE(ch.Send(7));
  receiver.join();
  EXPECT_EQ(taken.load(), 7);
}

TEST(ChannelTest, ClearDropsWhatWaitsAndMakesRoom) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  std::atomic<bool> sent{false};
  std::jthread sender([&] { sent = ch.Send(3); });
  EXPECT_EQ(ch.Clear(), 2u);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), 4);
  EXPECT_EQ(ch.Clear(), 0u);
  EXPECT_EQ(ch.Size(), 0u);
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
  std::this_thread::sleep_for(20ms);  // room for a wrong hand-over without a receiver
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

// A sender that gives up during the hand-over takes its value back: the
// Send fails and no receiver gets the value afterwards.
TEST(ChannelTest, UnbufferedSendThatGivesUpTakesItsValueBack) {
  enum class GiveUp { kStop, kDeadline, kClose };
  for (GiveUp how : {GiveUp::kStop, GiveUp::kDeadline, GiveUp::kClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    Channel<int> ch(0);
    std::stop_source stop;
    const auto deadline = how == GiveUp::kDeadline ? Channel<int>::Clock::now() + 50ms
                                                   : Channel<int>::Clock::time_point::max();
    std::atomic<int> result{-1};
    std::jthread sender([&] { result = ch.Send(7, stop.get_token(), deadline) ? 1 : 0; });
    // The value is queued while its sender waits for a receiver (a sender
    // that gave up by its deadline first has its result already).
    ASSERT_TRUE(WaitUntil([&] { return ch.Size() != 0 || result != -1; }, 5s));
    if (how == GiveUp::kStop) stop.request_stop();
    if (how == GiveUp::kClose) ch.Close();
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ch.Size(), 0u);
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
    if (how != GiveUp::kClose) {
      // The next hand-over works as usual.
      std::jthread next([&] { EXPECT_TRUE(ch.Send(8)); });
      EXPECT_EQ(ch.Receive(), 8);
    }
  }
}

// A run hands its values over one at a time, each only once the one before
// it is taken: the receiver makes the next right after its take, on its own
// thread, and the sender returns once the last one is taken.
TEST(ChannelTest, RunMakesEachNextValueOnTheReceiverAfterItsTake) {
  Channel<int> ch(0);
  std::atomic<int> made{1};  // the first value is made by the sender
  std::vector<std::thread::id> makers;
  std::atomic<int> result{-1};
  std::jthread sender([&] {
    int n = 1;
    result = ch.SendRun(n,
                        [&]() -> std::optional<int> {
                          makers.push_back(std::this_thread::get_id());
                          if (n == 4) return std::nullopt;
                          ++made;
                          return ++n;
                        })
                 ? 1
                 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return ch.Size() == 1u; }, 5s));
  for (int want = 1; want <= 4; ++want) {
    EXPECT_EQ(made, want);  // nothing made ahead of the take
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ch.Receive({}, Channel<int>::Clock::now() + 5s), want);
  }
  sender.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(made, 4);
  EXPECT_EQ(makers, std::vector<std::thread::id>(4, std::this_thread::get_id()));
  EXPECT_EQ(ch.Size(), 0u);
  // An ordinary hand-over follows.
  std::jthread next([&] { EXPECT_TRUE(ch.Send(9)); });
  EXPECT_EQ(ch.Receive(), 9);
}

// A run that is stopped or closed before its end takes back the value that
// waits, returns false, and its maker is never called after that.
TEST(ChannelTest, RunThatGivesUpTakesItsValueBackAndMakesNoMore) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    Channel<int> ch(0);
    std::stop_source stop;
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
    std::jthread sender([&] {
      int n = 1;
      result = ch.SendRun(
                   n, [&]() -> std::optional<int> { return ++calls, ++n; }, stop.get_token())
                   ? 1
                   : 0;
    });
    ASSERT_TRUE(WaitUntil([&] { return ch.Size() == 1u; }, 5s));
    EXPECT_EQ(ch.Receive(), 1);
    EXPECT_EQ(ch.Receive(), 2);  // made on this thread at the first take
    EXPECT_EQ(ch.Size(), 1u);    // 3 waits
    if (close) {
      ch.Close();
    } else {
      stop.request_stop();
    }
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ch.Size(), 0u);
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
    EXPECT_EQ(calls, 2);
  }
}

}  // namespace
}  // namespace base
