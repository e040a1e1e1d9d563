// The npm airplay-protocol client: server information, play with the reverse channel's
// "loading" event, scrub, rate, playback information and stop, all answered.
#include "tools/air_harness/air_harness.h"
#include "tools/air_harness/peer_process.h"
#include "airplay/testing/recording_player.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

using bd_air::test::recording_player;
using namespace bd_air::test;
namespace fs = std::filesystem;

namespace {

// The client package, installed once into the build tree.
std::string client_modules() {
  const std::string prefix = BD_NPM_PREFIX;
  // The package's entry file marks a finished install, so later runs skip npm.
  if (!fs::exists(prefix + "/node_modules/airplay-protocol/index.js")) {
    fs::create_directories(prefix);
    std::string out;
    const int rc = run_command({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error",
                                "--prefix", prefix, "airplay-protocol@2.0.2"},
                               180000, &out);
    // The empty path makes the caller's assertion fail with the npm message.
    if (rc != 0) return {};
  }
  return prefix + "/node_modules";
}

// The client's JSON lines by their "what".
std::map<std::string, std::string> lines_by_step(const std::string& output) {
  // Keys each line by the text after the 9-character marker. In {"what":"play","status":200} the
  // marker is at 0 and the closing quote at 13, so the key is the 4 characters "play". Lines
  // without the marker are skipped.
  std::map<std::string, std::string> steps;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("{\"what\":\"");
    if (at == std::string::npos) continue;
    const size_t end = line.find('"', at + 9);
    // Appends, so a step that reports several times keeps all its lines in order.
    steps[line.substr(at + 9, end - at - 9)] += line;
  }
  return steps;
}

TEST(AirplayClientPeer, PlaybackRequestsAreAnswered) {
  const std::string modules = client_modules();
  ASSERT_FALSE(modules.empty()) << "npm could not install airplay-protocol";
  // Node also searches NODE_PATH for required packages, so this must be set before node is
  // started.
  setenv("NODE_PATH", modules.c_str(), 1);

  recording_player player;
  player.duration = 120;
  // A fraction of the duration: 0.25 of 120 is the position 30 expected from scrub-get.
  player.position = 0.25;
  air_harness receiver(air_harness::kind::airplay, &player);
  ASSERT_TRUE(receiver.start());

  std::string output;
  const int rc =
      run_command({"node", BD_CLIENT_SCRIPT, std::to_string(receiver.port())}, 30000, &output);
  // Joins the harness thread, so the player's records no longer change while they are read below.
  receiver.stop();
  ASSERT_EQ(rc, 0) << output;

  // Not const, because operator[] adds an empty string for a missing step, which then fails its
  // find. "error" and "done" are tested with count, which adds nothing.
  auto steps = lines_by_step(output);
  EXPECT_NE(steps["server-info"].find("\"status\":200"), std::string::npos) << output;
  EXPECT_NE(steps["server-info"].find("\"model\":\"AppleTV3,1\""), std::string::npos) << output;
  EXPECT_NE(steps["play"].find("\"status\":200"), std::string::npos) << output;
  EXPECT_NE(steps["event"].find("\"state\":\"loading\""), std::string::npos) << output;
  EXPECT_NE(steps["event"].find("\"category\":\"video\""), std::string::npos) << output;
  EXPECT_NE(steps["scrub-set"].find("\"status\":200"), std::string::npos) << output;
  EXPECT_NE(steps["scrub-get"].find("\"duration\":120,\"position\":30"), std::string::npos)
      << output;
  EXPECT_NE(steps["rate"].find("\"status\":200"), std::string::npos) << output;
  EXPECT_NE(steps["playback-info"].find("\"readyToPlay\":true"), std::string::npos) << output;
  EXPECT_NE(steps["stop"].find("\"status\":200"), std::string::npos) << output;
  EXPECT_EQ(steps.count("error"), 0u) << output;
  EXPECT_EQ(steps.count("done"), 1u) << output;

  std::map<std::string, int> results;
  // Cuts the last word: "POST /play HTTP/1.1" becomes "POST /play", and a status line "HTTP/1.1
  // 200 OK" becomes "HTTP/1.1 200". When a request repeats, the last result stays.
  for (const auto& e : receiver.exchanges())
    results[e.request_line.substr(0, e.request_line.rfind(' '))] = e.result;
  EXPECT_EQ(results["POST /reverse"], 11);
  EXPECT_EQ(results["POST /play"], 13);
  EXPECT_EQ(results["POST /stop"], 14);
  EXPECT_EQ(results["HTTP/1.1 200"], 6);  // the client's answer to the event
  ASSERT_EQ(receiver.reverse_requests().size(), 1u);

  // The play request must reach the player as a single push whose data is the URL text, with no
  // terminator.
  ASSERT_EQ(player.pushes.size(), 1u);
  EXPECT_EQ(player.pushes[0].packet.payload_type, 4097u);
  EXPECT_EQ(std::string(player.pushes[0].data.begin(), player.pushes[0].data.end()),
            "http://127.0.0.1:9/movie.mp4");
  EXPECT_DOUBLE_EQ(player.pushes[0].packet.start_position, 0.25);
  // Comparing the whole list checks the order of the calls and also that no others were made.
  const std::vector<std::pair<int, double>> expected = {{1, 0.25}, {3, 0}, {4, 0}};
  EXPECT_EQ(player.controls, expected);
}

}  // namespace
