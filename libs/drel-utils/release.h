#pragma once
// Emptying a container so that its memory goes back to the allocator. `held = {}` does not:
// it picks the initializer-list assignment, which keeps the capacity (a vector's array, a
// string's buffer, a hash map's buckets).
#include <utility>

namespace drel::utils {

template <class Container>
void release(Container& held) {
  Container().swap(held);
}

}  // namespace drel::utils
