#include "platform/number_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace platform::numbers {

namespace {

locale_t numberCLocale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The value's d.ddd digits (without the point) and decimal exponent with `digits` significant
// digits. printf's %e rounds correctly; only its decimal point depends on the locale.
void scientificDigits(double value, int digits, std::string& mantissa, int& exponent) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, std::fabs(value));
  mantissa.clear();
  const char* p = buf;
  for (; *p && *p != 'e'; ++p) {
    if (isDecimalDigit(*p)) mantissa.push_back(*p);
  }
  exponent = *p == 'e' ? std::atoi(p + 1) : 0;
}

// The next d.ddd digits up with as many digits (9.99e0 becomes 1.00e1).
void nextDigitsUp(std::string& digits, int& exponent) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.front() = '1';
  ++exponent;
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // strtod would take white space, a second sign and hexadecimal numbers.
  if (body.empty() || !(isDecimalDigit(body.front()) || body.front() == '.' || body.front() == 'i' || body.front() == 'I' ||
                        body.front() == 'n' || body.front() == 'N'))
    return std::nullopt;
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) return std::nullopt;
  const locale_t locale = numberCLocale();
  if (!locale) return std::nullopt;
  const std::string whole(text);
  char* end = nullptr;
  errno = 0;
  const double value = ::strtod_l(whole.c_str(), &end, locale);
  if (end != whole.c_str() + whole.size()) return std::nullopt;
  // ERANGE also marks a subnormal result, which is kept; an overflow or an underflow to zero is not.
  if (errno == ERANGE && (std::isinf(value) || value == 0)) return std::nullopt;
  return value;
}

std::string shortestText(double value) {
  const std::string sign = std::signbit(value) ? "-" : "";
  if (std::isnan(value)) return sign + "nan";
  if (std::isinf(value)) return sign + "inf";
  if (value == 0) return sign + "0";
  std::string digits;
  int exponent = 0;
  const locale_t locale = numberCLocale();
  const auto readsBack = [&](const std::string& d, int e) {
    const std::string probe = d.substr(0, 1) + "." + d.substr(1) + "e" + std::to_string(e);
    return locale && ::strtod_l(probe.c_str(), nullptr, locale) == std::fabs(value);
  };
  int binaryExponent = 0;
  const bool powerOfTwo = std::fabs(std::frexp(value, &binaryExponent)) == 0.5;
  for (int n = 1; n <= 17; ++n) {
    scientificDigits(value, n, digits, exponent);
    if (readsBack(digits, exponent)) break;
    // At a power of two the doubles below lie closer than those above, so the correctly
    // rounded digits (below the value) may miss where the next ones up still read back.
    if (!powerOfTwo) continue;
    std::string up = digits;
    int upExponent = exponent;
    nextDigitsUp(up, upExponent);
    if (readsBack(up, upExponent)) {
      digits = std::move(up);
      exponent = upExponent;
      break;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int count = static_cast<int>(digits.size());

  std::string scientific = digits.substr(0, 1);
  if (count > 1) scientific += "." + digits.substr(1);
  const int magnitude = exponent < 0 ? -exponent : exponent;
  scientific += std::string(exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);

  std::string fixed;
  if (exponent >= count - 1) {
    // A whole number is written with all its digits, as %.0f writes it (not padded with zeros).
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(value));
    fixed = buf;
  } else if (exponent >= 0) {
    fixed = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
            digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    fixed = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return sign + (scientific.size() < fixed.size() ? scientific : fixed);
}

}  // namespace platform::numbers
