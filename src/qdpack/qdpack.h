// The converter's command line: qdpack [OPTION ...] INPUT OUTPUT [WORD ...], or
// qdpack --each [OPTION ...] FILE ... for many files.
#pragma once

#include <cstdio>

namespace qdp {

inline constexpr const char* kBanner = "QDPACK 1.1";

// The whole command: arguments as main receives them, the report on `out`
// (on `err` when the file goes to standard output), messages on `err`.
// Returns the exit status.
int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace qdp
