// beamdock started by hand (no switches) on a private Xvfb: it runs the receiver itself (port
// 7000 answers), shows the instruction window, and closing that window ends the process with 0.
#include "app/testing/standalone_beamdock.h"
#include "platform/ui/testing/xvfb_server.h"

namespace {

using namespace bd_app::test;

// What a window manager sends when the user closes a window.
void ask_to_close(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

void expect_clean_end(bare_beamdock& b) {
  int status = -1;
  ASSERT_TRUE(b.wait_end(15000, &status)) << "beamdock did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = b.log();
  EXPECT_TRUE(contains(text, "standalone: start 1, show 1")) << text;
  EXPECT_TRUE(contains(text, "standalone: application object gone"));
  EXPECT_TRUE(contains(text, "beam dock exe quit: 0"));
  EXPECT_FALSE(port_answers(7000));
}

TEST(StandalonePeer, ByHandItRunsTheReceiverShowsInstructionsAndClosesWithZero) {
  bd_ui::test::XvfbServer xvfb;
  if (!xvfb.Start("1280x800x24")) GTEST_SKIP() << "needs Xvfb";
  if (run("command -v xwininfo").empty()) GTEST_SKIP() << "needs xwininfo (x11-utils)";
  if (port_answers(7000)) GTEST_SKIP() << "port 7000 is taken by another program";
  const std::string& display = xvfb.display();
  bare_beamdock b(display);
  ASSERT_TRUE(b.started());

  EXPECT_TRUE(wait_for([] { return port_answers(7000); }, 15000));
  std::string instruction;
  ASSERT_TRUE(wait_for(
      [&] {
        instruction = window_named(display, "instruction");
        return !instruction.empty() && viewable(display, instruction);
      },
      10000));
  // The main window waits hidden until a sender's picture arrives.
  const std::string main = window_named(display, "air render");
  ASSERT_FALSE(main.empty());
  EXPECT_FALSE(viewable(display, main));

  ask_to_close(display, std::strtoul(instruction.c_str(), nullptr, 0));
  expect_clean_end(b);
}

TEST(StandalonePeer, ByHandWithoutADisplayItRunsTheReceiverUntilTerminated) {
  if (port_answers(7000)) GTEST_SKIP() << "port 7000 is taken by another program";
  bare_beamdock b("");
  ASSERT_TRUE(b.started());
  EXPECT_TRUE(wait_for([] { return port_answers(7000); }, 15000));
  ::kill(b.pid(), SIGTERM);
  expect_clean_end(b);
}

}  // namespace
