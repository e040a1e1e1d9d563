// The render-user counts and the flags the frame sinks and the main window share.
#include "app/render_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RenderUsers, CountsShowsAndHides) {
  struct step {
    bool show;
    int kind;
    bool changed;
    bool started;
    int count;
    bool ended;
  };
  struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"two shows then a hide keep rendering",
       {{true, 0, true, true, 1, false},
        {true, 1, true, true, 2, false},
        {false, 4, false, true, 1, false},
        {false, 4, true, false, 0, true}}},
      {"kind 9 at a count of 3 clears at once",
       {{true, 0, true, true, 1, false},
        {true, 0, true, true, 2, false},
        {true, 0, true, true, 3, false},
        {false, 9, true, false, 0, true}}},
      {"a hide with no user does nothing",
       {{false, 4, false, false, 0, false}, {false, 9, false, false, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    render_state s;
    render_started().store(false);
    for (const step& st : c.steps) {
      const render_change ch = s.show_render(st.show, st.kind);
      EXPECT_EQ(ch.changed, st.changed);
      EXPECT_EQ(ch.ended, st.ended);
      EXPECT_EQ(render_started().load(), st.started);
      EXPECT_EQ(s.caption_or_render(), st.started);
      EXPECT_EQ(s.count(), st.count);
    }
  }
}

TEST(RenderUsers, StripAndCaptionFlag) {
  render_state s;
  render_started().store(false);
  s.set_strip_size({640, 150});
  EXPECT_TRUE(s.claim_caption());
  EXPECT_FALSE(s.claim_caption());  // already set: the caption is not changed again
  s.clear_caption();
  s.show_render(true, 0);  // kind 0 keeps the strip
  EXPECT_EQ(s.strip_size().width, 640);
  EXPECT_FALSE(s.claim_caption());  // a render user holds the flag
  s.show_render(true, 1);           // kind above 0 clears it
  EXPECT_EQ(s.strip_size().width, 0);
  EXPECT_EQ(s.strip_size().height, 0);
  EXPECT_TRUE(s.is_single() == false);
  s.show_render(false, 9);
  EXPECT_TRUE(s.claim_caption());
}

}  // namespace
