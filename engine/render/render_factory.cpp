/*
 * Decides whether a window is drawn through GL or in software, and creates the object.
 * CreateGLRenderObjectFor reads the settings file anew, asks the remote-session predicate, and
 * calls the GL maker; a null result tells the owner to call CreateSoftwareRenderObject. The
 * predicates and the maker are process-wide function pointers that tests can replace.
 */
#include "engine/render/render_factory.h"

#include <atomic>
#include <cstdlib>
#include <strings.h>

#include "common/platform/util/ini.h"
#include "engine/render/gl_render_object.h"
#include "engine/render/software_render_object.h"

namespace Morvia {
namespace {

bool False() { return false; }

CRenderObject* DefaultGLMaker(bd_ui::Window* window, CCscHelper* csc,
                              const GLObjectOptions& options) {
  return CreateGLRenderObject(window, csc, options);
}

// These never hold null, because the setters put the defaults in its place; they are called
// without a check.
std::atomic<RenderPredicate> g_remote{&False};
std::atomic<RenderPredicate> g_adapter{&False};
std::atomic<GLObjectMaker> g_gl_maker{&DefaultGLMaker};

}  // namespace

std::string RenderSettingsPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks. With HOME=/home/u the
  // path becomes /home/u/.config/vexo/morvia.ini.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return base + "/vexo/morvia.ini";
}

RenderSettings ReadRenderSettings() {
  RenderSettings s;
  wdn::ini_t ini(RenderSettingsPath());
  // A file that cannot be read leaves the defaults: not software, api 9.
  if (!ini.read_file()) return s;
  s.software = strcasecmp(ini.get_value("render", "method", "d3d").c_str(), "gdi") == 0;
  std::string api = ini.get_value("render", "d3dapi", "9");
  char* end = nullptr;
  long v = std::strtol(api.c_str(), &end, 10);
  // Text without leading digits and values outside 1..99 become 9, so "abc", "0" and "100" all
  // give 9; "11x" gives 11.
  s.api = (end != api.c_str() && v > 0 && v < 100) ? int32_t(v) : 9;
  return s;
}

GLObjectOptions VideoRendererGLOptions() { return GLObjectOptions{false, false, true}; }

GLObjectOptions ASViewGLOptions() { return GLObjectOptions{true, true, false}; }

CRenderObject* CreateGLRenderObjectFor(bd_ui::Window* window, CCscHelper* csc,
                                       const GLObjectOptions& options) {
  RenderSettings s = ReadRenderSettings();
  // The software setting is tested first, so the remote predicate is not asked when it already
  // decides.
  if (s.software || g_remote.load()()) return nullptr;
  // Direct3D 11 first (api 11 or the adapter rule) or Direct3D 9Ex then 9: each of those is the
  // one GL object here, tried once.
  (void)g_adapter.load()();
  // The maker may return null too, which the owner handles in the same way.
  return g_gl_maker.load()(window, csc, options);
}

CRenderObject* CreateSoftwareRenderObject(bd_ui::Window* window, CCscHelper* csc) {
  // A failed allocation gives null instead of an exception.
  return new (std::nothrow) CRenderObjectSoftware(window, csc);
}

void SetRenderPredicates(RenderPredicate remote_session, RenderPredicate preferred_adapter) {
  g_remote = remote_session ? remote_session : &False;
  g_adapter = preferred_adapter ? preferred_adapter : &False;
}

void SetGLObjectMaker(GLObjectMaker maker) { g_gl_maker = maker ? maker : &DefaultGLMaker; }

}  // namespace Morvia
