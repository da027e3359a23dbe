// The natural logarithm correctly rounded to double, in portable code: a
// double-double evaluation with a rounding test, and where that cannot
// decide, a multi-word one of growing precision that always can.
#pragma once

#include "exact/extended.h"

namespace qdp::exact {

// ln(x) rounded to nearest (ties cannot occur): -infinity at 0, NaN below.
double log_rounded(double x);

// The two halves, exposed for the tests: the double-double value with its
// bound (|ln x - (hi + lo)| <= bound), for a positive finite x.
struct LogEstimate {
    double hi;
    double lo;
    double bound;
};
LogEstimate log_double_double(double x);
// Whether the estimate's whole interval rounds to one double, hi + lo's.
bool log_estimate_decides(const LogEstimate& estimate);
// The multi-word evaluation alone, for a positive finite x other than 1.
double log_multiword(double x);

}  // namespace qdp::exact
