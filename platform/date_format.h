#pragma once
// Dates for display, over ICU.
#include <string>
#include <string_view>

namespace platform::datefmt {

// Medium date style and short time style of an ICU locale id ("en_US", "zh_CN"),
// in the system time zone; seconds since 1970.
std::string mediumDateShortTime(double secondsSince1970, std::string_view locale);

}  // namespace platform::datefmt
