// Fills in for the web build what Debian's emscripten (3.1.6, with the libc++
// of LLVM 14) lacks of C++20 and the library uses: std::bit_cast, and
// std::swap where only <utility> defines it. Included before every source
// of the web preset; a newer libc++ has both, and this then adds nothing.
#pragma once

#include <utility>
#include <version>

#ifndef __cpp_lib_bit_cast
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
