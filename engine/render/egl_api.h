#pragma once
// The EGL entry points the GL render object calls, in one table so that tests can replace some
// (llvmpipe keeps presenting into a destroyed window, so a lost surface has to be staged).

#include <EGL/egl.h>

namespace Morvia {

struct EglApi {
  decltype(&eglGetPlatformDisplay) GetPlatformDisplay = nullptr;
  decltype(&eglInitialize) Initialize = nullptr;
  decltype(&eglTerminate) Terminate = nullptr;
  decltype(&eglBindAPI) BindAPI = nullptr;
  decltype(&eglChooseConfig) ChooseConfig = nullptr;
  decltype(&eglGetConfigAttrib) GetConfigAttrib = nullptr;
  decltype(&eglCreateContext) CreateContext = nullptr;
  decltype(&eglDestroyContext) DestroyContext = nullptr;
  decltype(&eglCreateWindowSurface) CreateWindowSurface = nullptr;
  decltype(&eglCreatePbufferSurface) CreatePbufferSurface = nullptr;
  decltype(&eglDestroySurface) DestroySurface = nullptr;
  decltype(&eglMakeCurrent) MakeCurrent = nullptr;
  decltype(&eglSwapBuffers) SwapBuffers = nullptr;
  decltype(&eglSwapInterval) SwapInterval = nullptr;
  decltype(&eglGetError) GetError = nullptr;
  decltype(&eglQuerySurface) QuerySurface = nullptr;
};

// The system's EGL.
const EglApi& SystemEglApi();

}  // namespace Morvia
