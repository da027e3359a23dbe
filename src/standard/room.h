// The large blocks of a run (paths, survivors, decisions) obtained so that
// memory the system refuses is an AllocationError naming the block and its
// size, which the user can act on, rather than a bare std::bad_alloc.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "qdp/qdp.h"

namespace qdp {

template <typename T, typename... Value>
void resize_for(std::vector<T>& block, std::size_t count, const char* purpose, const Value&... value) {
    try {
        block.resize(count, value...);
    } catch (const std::bad_alloc&) {
        throw AllocationError(count * sizeof(T), purpose);
    }
}

template <typename T>
void reserve_for(std::vector<T>& block, std::size_t count, const char* purpose) {
    try {
        block.reserve(count);
    } catch (const std::bad_alloc&) {
        throw AllocationError(count * sizeof(T), purpose);
    }
}

}  // namespace qdp
