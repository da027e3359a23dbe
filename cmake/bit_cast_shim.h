// std::bit_cast for standard libraries that predate it (libc++ before 14,
// which Debian's emscripten ships), from the compiler's own builtin. Forced
// into every file of such a build by CMakeLists.txt, so that the code keeps
// the standard spelling; elsewhere this header adds nothing.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 14000 && !defined(__cpp_lib_bit_cast)
#include <type_traits>

namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>);
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
