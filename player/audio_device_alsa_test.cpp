// The ALSA device's thread: it ticks while it plays and sleeps without wake-ups otherwise.
#include "player/audio_device_alsa.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

using ns_liveplay::AudioDeviceAlsa;

std::set<int> task_ids() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    closedir(d);
  }
  return ids;
}

// Times the thread was switched out (each wake-up of a sleeping thread ends in one).
long switches(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::atol(line.c_str() + line.find(':') + 1);
  }
  return total;
}

long wakes_over(int tid, int ms) {
  const long before = switches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return switches(tid) - before;
}

TEST(AudioDeviceAlsa, ThreadWakesOnlyWhilePlaying) {
  AudioDeviceAlsa device("null");
  const std::set<int> before = task_ids();
  ASSERT_EQ(device.Init(), 0);
  int tid = 0;
  for (int i = 0; i < 100 && tid == 0; ++i) {
    for (int id : task_ids())
      if (!before.count(id)) tid = id;
    if (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(tid, 0);
  // Let the new thread reach its wait first: on a loaded machine its start-up alone can take
  // longer than a fixed pause.
  for (int i = 0; i < 40 && wakes_over(tid, 50) != 0; ++i) {
  }
  EXPECT_EQ(wakes_over(tid, 300), 0) << "before playout";

  ASSERT_EQ(device.SetPlayoutDeviceType(-2), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  ASSERT_EQ(device.StartPlayout(), 0);
  EXPECT_GT(wakes_over(tid, 200), 10) << "while playing";
  ASSERT_EQ(device.StopPlayout(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wakes_over(tid, 300), 0) << "after playout";
  device.Terminate();
}

// A stop that lands between a tick's wake-up and the thread's read of the timer disarms it under
// the thread: the device must still end (the receiver's server thread ends it after each
// session). Stops are spread over the tick period to hit that moment.
TEST(AudioDeviceAlsa, EndsWhateverMomentPlayoutStops) {
  // On its own thread, left behind (detached) if a device never ends.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> cycles = done->get_future();
  std::thread([done] {
    for (int i = 0; i < 400; ++i) {
      AudioDeviceAlsa device("null");
      if (device.Init() != 0 || device.SetPlayoutDeviceType(-2) != 0 ||
          device.InitPlayout() != 0 || device.StartPlayout() != 0) {
        done->set_value(false);
        return;
      }
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::microseconds(1900 + i % 40 * 5);
      while (std::chrono::steady_clock::now() < until) {
      }
      device.StopPlayout();
      device.Terminate();
    }
    done->set_value(true);
  }).detach();
  ASSERT_EQ(cycles.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a device thread never ended";
  EXPECT_TRUE(cycles.get());
}

}  // namespace
