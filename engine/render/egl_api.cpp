/*
 * Hands out one table with the addresses of the linked EGL functions. A lambda fills it on the
 * first call, C++ runs that initialisation once even when threads race for it, and later calls
 * return the same const object.
 */
#include "engine/render/egl_api.h"

namespace Morvia {

const EglApi& SystemEglApi() {
  static const EglApi api = [] {
    EglApi a;
    a.GetPlatformDisplay = &eglGetPlatformDisplay;
    a.Initialize = &eglInitialize;
    a.Terminate = &eglTerminate;
    a.BindAPI = &eglBindAPI;
    a.ChooseConfig = &eglChooseConfig;
    a.GetConfigAttrib = &eglGetConfigAttrib;
    a.CreateContext = &eglCreateContext;
    a.DestroyContext = &eglDestroyContext;
    a.CreateWindowSurface = &eglCreateWindowSurface;
    a.CreatePbufferSurface = &eglCreatePbufferSurface;
    a.DestroySurface = &eglDestroySurface;
    a.MakeCurrent = &eglMakeCurrent;
    a.SwapBuffers = &eglSwapBuffers;
    a.SwapInterval = &eglSwapInterval;
    a.GetError = &eglGetError;
    a.QuerySurface = &eglQuerySurface;
    return a;
  }();
  return api;
}

}  // namespace Morvia
