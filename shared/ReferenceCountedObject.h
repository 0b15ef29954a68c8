#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// ReferenceCountedObject: the intrusive reference count of objects shared between threads
// (client connections, pipelines, records handed from one job to another).
//
// Ownership: a new object has a count of 0 and belongs to its creator, who may use or delete it
// while no reference was ever added. From the first addReference on, the holders own it together:
// each releases exactly the references it added, and the release that brings the count to 0 runs
// onLastReference (by default `delete this`) on the releasing thread.
//
// Thread safety: addReference and releaseReference are lock-free and may be called from any
// thread at the same time. referenceCount is a snapshot that may be out of date when it returns.
// Never release a reference you did not add: a release on a count of 0 is a caller error that
// debug builds stop on (release builds leave the count at 0 and delete nothing).
class ReferenceCountedObject {
 public:
  ReferenceCountedObject();
  ReferenceCountedObject(const ReferenceCountedObject&) = delete;
  ReferenceCountedObject& operator=(const ReferenceCountedObject&) = delete;
  virtual ~ReferenceCountedObject();

  virtual void addReference();
  virtual void releaseReference();
  // Runs once, on the thread whose release brought the count to 0; deletes the object.
  virtual void onLastReference();
  virtual int32_t referenceCount();
  // Takes nothing and does nothing; kept for derived classes that need a spare virtual slot.
  virtual void extensionHook();

 private:
  std::atomic<int32_t> count;
};

// ReferenceHolder<T>: one counted reference held for the holder's lifetime, so a closure that
// carries an object across threads releases it exactly once, whether the task runs or is dropped
// unrun. Copying adds a reference (std::function needs copyable closures); moving transfers it.
// A holder is used by one thread at a time, like any value; the object it points to is shared.
template <typename T>
class ReferenceHolder {
 public:
  ReferenceHolder() = default;
  // Adds a reference to `object` (which may be null).
  explicit ReferenceHolder(T* object) : object_(object) {
    if (object_ != nullptr) object_->addReference();
  }
  // Takes over a reference that the caller already added.
  static ReferenceHolder adopt(T* object) {
    ReferenceHolder holder;
    holder.object_ = object;
    return holder;
  }

  ReferenceHolder(const ReferenceHolder& other) : ReferenceHolder(other.object_) {}
  ReferenceHolder(ReferenceHolder&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)) {}
  ReferenceHolder& operator=(ReferenceHolder other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ReferenceHolder() { reset(); }

  // Releases the reference now (if any); the holder is empty afterwards.
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->releaseReference();
  }
  // Gives up the reference without releasing it; the caller now owns it.
  [[nodiscard]] T* detach() { return std::exchange(object_, nullptr); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};
