// The large blocks of a run (paths, survivors, decisions) obtained so that
// memory the system refuses is an AllocationError naming the block and its
// size, which the user can act on, rather than a bare std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "qdp/qdp.h"

namespace qdp {

// An allocator whose resize leaves new elements uninitialised: for a block
// its writers fill whole (side by side), whose pages they then touch first
// instead of one thread zeroing them all.
template <typename T>
struct Unfilled : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Unfilled<U>;
    };
    Unfilled() = default;
    template <typename U>
    Unfilled(const Unfilled<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

template <typename T, typename A, typename... Value>
void resize_for(std::vector<T, A>& block, std::size_t count, const char* purpose, const Value&... value) {
    try {
        block.resize(count, value...);
    } catch (const std::bad_alloc&) {
        throw AllocationError(count * sizeof(T), purpose);
    }
}

template <typename T, typename A>
void reserve_for(std::vector<T, A>& block, std::size_t count, const char* purpose) {
    try {
        block.reserve(count);
    } catch (const std::bad_alloc&) {
        throw AllocationError(count * sizeof(T), purpose);
    }
}

}  // namespace qdp
