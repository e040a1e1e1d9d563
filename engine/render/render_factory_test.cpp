/*
 * Checks which back end the settings file and the remote-session predicate select, without
 * creating a GL object. The fixture points XDG_CONFIG_HOME at a temporary directory and installs a
 * maker that counts its calls. Since that maker returns null, as the software choice does, the
 * tests tell the two apart by g_gl_calls.
 */
#include "engine/render/render_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/ui/headless_window.h"

namespace Morvia {
namespace {

int g_gl_calls = 0;
CRenderObject* CountingMaker(bd_ui::Window*, CCscHelper*, const GLObjectOptions&) {
  ++g_gl_calls;
  return nullptr;
}
bool True() { return true; }

// Changes process-wide state, the environment and the factory's function pointers, so TearDown has
// to put back all of it for later tests.
class RenderFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/bd_render_cfgXXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* old = getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (old) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/vexo");
    SetGLObjectMaker(&CountingMaker);
    g_gl_calls = 0;
  }
  void TearDown() override {
    SetGLObjectMaker(nullptr);
    SetRenderPredicates(nullptr, nullptr);
    if (old_.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    }
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  void Write(const std::string& text) { std::ofstream(dir_ + "/vexo/morvia.ini") << text; }
  std::string dir_, old_;
};

// The cases cover a missing file, letter case, a number that does not parse and a key in the wrong
// section.
TEST_F(RenderFactoryTest, SettingsChooseTheBackEnd) {
  struct Case {
    const char* ini;
    bool software;
    int32_t api;
  } cases[] = {
      {nullptr, false, 9},
      {"[render]\nmethod=gdi\n", true, 9},
      {"[render]\nmethod=GDI\n", true, 9},
      {"[render]\nmethod=Gdi\nd3dapi=11\n", true, 11},
      {"[render]\nmethod=d3d\nd3dapi=abc\n", false, 9},
      {"[render]\nd3dapi=11\n", false, 11},
      {"[other]\nmethod=gdi\n", false, 9},
  };
  bd_ui::HeadlessWindow w(bd_ui::WindowOptions{}, nullptr);
  for (const Case& c : cases) {
    // Without this, the case with no file would read what an earlier case left.
    std::filesystem::remove(dir_ + "/vexo/morvia.ini");
    if (c.ini) Write(c.ini);
    RenderSettings s = ReadRenderSettings();
    EXPECT_EQ(s.software, c.software) << (c.ini ? c.ini : "no file");
    EXPECT_EQ(s.api, c.api) << (c.ini ? c.ini : "no file");
    // Starts again at 0, so the count below belongs to this case alone.
    g_gl_calls = 0;
    EXPECT_EQ(CreateGLRenderObjectFor(&w, nullptr, VideoRendererGLOptions()), nullptr);
    EXPECT_EQ(g_gl_calls, c.software ? 0 : 1) << (c.ini ? c.ini : "no file");
  }
  EXPECT_EQ(RenderSettingsPath(), dir_ + "/vexo/morvia.ini");
}

TEST_F(RenderFactoryTest, RemoteSessionsDrawInSoftwareWithoutTryingGL) {
  bd_ui::HeadlessWindow w(bd_ui::WindowOptions{}, nullptr);
  // There is no settings file in this test, so the predicate alone must keep the maker from being
  // called.
  SetRenderPredicates(&True, nullptr);
  EXPECT_EQ(CreateGLRenderObjectFor(&w, nullptr, VideoRendererGLOptions()), nullptr);
  EXPECT_EQ(g_gl_calls, 0);
  // Declared after the window, so it is destroyed before the window it was given.
  std::unique_ptr<CRenderObject> sw(CreateSoftwareRenderObject(&w, nullptr));
  ASSERT_TRUE(sw);
  EXPECT_FALSE(sw->NeedsWindowThread());
}

}  // namespace
}  // namespace Morvia
