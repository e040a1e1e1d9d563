#include "engine/veneer/testing/veneer_test_content.h"

// The video side's node, source and device creations.

namespace Veneer::test {

int32_t TestContent::Op6(void* a, void* b, void* c, void* d, void* e) {
  return real_->Op6(a, b, c, d, e);
}

int32_t TestContent::Op7(void* a) { return real_->Op7(a); }

int32_t TestContent::Op9(void* a, void* b) { return real_->Op9(a, b); }

int32_t TestContent::Op12(void* a, void* b) { return real_->Op12(a, b); }

int32_t TestContent::Op13(void* a, void* b, void* c, void* d, void* e, void* f, void* g) {
  return real_->Op13(a, b, c, d, e, f, g);
}

int32_t TestContent::Op14(void* a, void* b) { return real_->Op14(a, b); }

int32_t TestContent::Op16(void* a, void* b) { return real_->Op16(a, b); }

int32_t TestContent::Op17(void* a, void* b) { return real_->Op17(a, b); }

int32_t TestContent::Op18(void* a, void* b) { return real_->Op18(a, b); }

int32_t TestContent::Op20(void* a) { return real_->Op20(a); }

int32_t TestContent::Op21(void* a, void* b) { return real_->Op21(a, b); }

int32_t TestContent::Op22(void* a, void* b) { return real_->Op22(a, b); }

int32_t TestContent::Op23(void* a, void* b) { return real_->Op23(a, b); }

int32_t TestContent::Op24(void* a, void* b) { return real_->Op24(a, b); }

int32_t TestContent::Op25(void* a, void* b) { return real_->Op25(a, b); }

int32_t TestContent::Op27(void* a, void* b) { return real_->Op27(a, b); }

}  // namespace Veneer::test
