#include "shared/ReferenceCountedObject.h"

#include <cassert>

ReferenceCountedObject::ReferenceCountedObject() { count.store(0); }

ReferenceCountedObject::~ReferenceCountedObject() = default;

void ReferenceCountedObject::addReference() { count.fetch_add(1); }

void ReferenceCountedObject::releaseReference() {
  const int32_t before = count.fetch_sub(1);
  if (before == 1) {
    onLastReference();
    return;
  }
  if (before <= 0) {
    // More releases than references: the object may already be gone, so nothing here may touch
    // more than the counter. Undo the decrement so that a release build never deletes on it.
    count.fetch_add(1);
    assert(before > 0 && "releaseReference on a count of 0");
  }
}

void ReferenceCountedObject::onLastReference() { delete this; }

int32_t ReferenceCountedObject::referenceCount() { return count.load(); }

void ReferenceCountedObject::extensionHook() {}
