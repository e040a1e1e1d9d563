#pragma once
// The engine's object model: interface query by 16-byte identifier, atomic reference counts, the
// process-wide live-object counter, the one-upstream input guard and the engine's result codes.

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Morvia {

// Engine results: 0 and 1 succeed, every negative value fails.
enum : int32_t {
  kOk = 0,
  kUnchanged = 1,  // success, nothing changed (input already connected, output already present)
  kErrFail = int32_t(0x80000001),
  kErrOutOfMemory = int32_t(0x80000002),
  kErrInvalidArg = int32_t(0x80000003),
  kErrNotImpl = int32_t(0x80000004),
  kErrNoInterface = int32_t(0x80000005),
  kErrNullOut = int32_t(0x80000006),
  kErrInputGuarded = int32_t(0x80000101),
};

struct WdNIID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool operator==(const WdNIID& a, const WdNIID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct IWdNUnknown {
  virtual int32_t QueryInterface(const WdNIID* iid, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IWdNUnknown() = default;
};

struct INonDelegatingWdNUnknown {
  virtual int32_t NonDelegatingQueryInterface(const WdNIID* iid, void** out) = 0;
  virtual int32_t NonDelegatingAddRef() = 0;
  virtual int32_t NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingWdNUnknown() = default;
};

// Stores `value` in the slot after releasing what the slot held; takes no reference of its own:
// the caller hands over one it already owns.
inline void ReplaceInterfacePtr(IWdNUnknown** slot, IWdNUnknown* value) {
  if (*slot) (*slot)->Release();
  *slot = value;
}

// Live engine objects in the process.
int32_t GetWdNObjectCount();

// Common tail of every query: stores the pointer with a reference.
int32_t WdNGetInterface(IWdNUnknown* object, void** out);

class CWdNBaseObject {};

// Plain reference-counted engine object. Derived classes that add interfaces override
// QueryInterface and pull in AddRef/Release with MORVIA_FORWARD_UNKNOWN.
class CWdNUnknown : public CWdNBaseObject, public IWdNUnknown {
 public:
  CWdNUnknown();
  CWdNUnknown(const CWdNUnknown&) = delete;
  CWdNUnknown& operator=(const CWdNUnknown&) = delete;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;

  IWdNUnknown* PrimaryUnknown() { return static_cast<CWdNUnknown*>(this); }

 protected:
  virtual ~CWdNUnknown();
  // Called once just before the object is deleted.
  virtual void FinalRelease() {}
  // Runs f, a call out from a thread of the object's own, so that the object's last reference
  // may go inside it: the object then goes on this thread once f has returned. False when the
  // object is gone after f: the thread must touch it no more. A last release on another thread
  // is not held back (its destructor waits for this thread, as ever).
  template <class F>
  bool RunHeld(F&& f) {
    BeginHeld();
    f();
    return EndHeld();
  }
  // A reference for a node's own thread; false once the last one is gone (destruction is
  // under way), so that thread never revives the object.
  bool TryAddRef() {
    int32_t n = refs_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  void BeginHeld();
  bool EndHeld();

  std::atomic<int32_t> refs_{0};
};

// Aggregatable variant: public interfaces forward to the outer unknown (the object itself when
// it is not aggregated).
class CWdNUnknown2 : public CWdNBaseObject, public INonDelegatingWdNUnknown {
 public:
  explicit CWdNUnknown2(IWdNUnknown* outer = nullptr);
  CWdNUnknown2(const CWdNUnknown2&) = delete;
  CWdNUnknown2& operator=(const CWdNUnknown2&) = delete;

  int32_t NonDelegatingQueryInterface(const WdNIID* iid, void** out) override;
  int32_t NonDelegatingAddRef() override;
  int32_t NonDelegatingRelease() override;

  // Null until a derived class sets itself (its own IWdNUnknown face) as the outer.
  IWdNUnknown* Outer() const { return outer_; }

 protected:
  virtual ~CWdNUnknown2();
  virtual void FinalRelease() {}
  void SetOuterIfNone(IWdNUnknown* self) {
    if (!outer_) outer_ = self;
  }

 private:
  std::atomic<int32_t> refs_{0};
  IWdNUnknown* outer_;
};

// Forwards AddRef and Release of every interface base to the CWdNUnknown body.
#define MORVIA_FORWARD_UNKNOWN                                \
  int32_t AddRef() override { return CWdNUnknown::AddRef(); } \
  int32_t Release() override { return CWdNUnknown::Release(); }

// One upstream per input: the flag moves 0 -> 1 in one compare-exchange.
class CInputGuard {
 public:
  virtual ~CInputGuard() = default;
  int32_t Lock();
  int32_t Unlock();
  bool IsLocked() const { return locked_.load(std::memory_order_acquire) != 0; }

 protected:
  virtual void OnLock() {}
  virtual void OnUnlock() {}

 private:
  std::atomic<int32_t> locked_{0};
};

// Owning pointer for engine interfaces: Release on reset and destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // A new reference to p.
  static ComPtr Share(T* p) {
    ComPtr c;
    c.Set(p);
    return c;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr o) noexcept {
    T* t = p_;
    p_ = o.p_;
    o.p_ = t;
    return *this;
  }
  ~ComPtr() { Reset(); }
  void Reset() {
    if (T* p = p_) {
      p_ = nullptr;
      p->Release();
    }
  }
  // Shares p with a new reference.
  void Set(T* p) {
    if (p) p->AddRef();
    Reset();
    p_ = p;
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T** Receive() {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Queries iid from any engine interface into a typed pointer.
template <class T>
int32_t QueryAs(IWdNUnknown* object, const WdNIID& iid, ComPtr<T>& out) {
  if (!object) return kErrInvalidArg;
  return object->QueryInterface(&iid, out.ReceiveVoid());
}

}  // namespace Morvia
