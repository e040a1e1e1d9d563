#pragma once
// Base of every object the codec's entry points create (decoder, encoder, processing object):
// each is destroyed through qrtReleaseObject.

class qrtIReleasable {
 public:
  virtual ~qrtIReleasable() = default;
};
