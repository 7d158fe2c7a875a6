#pragma once

#include <QString>

#include <cstdint>

namespace vendrel {

// An estimated token count as the top bar, the Overview page and the usage
// history write it: "≈" and the count below 1000, else "≈" with three
// decimals and the largest unit of K, M, B or T that fits (999,999,500 is
// 1.000B, never 1000.000M).
QString formatEstimatedTokens(std::int64_t tokens);

} // namespace vendrel
