#pragma once
// The whole JSON library and the record helpers; for .cpp files (headers include
// platform/json.h).
//
// Record rules: an absent optional field is left out when writing; a missing
// key or null reads as absent; a value of the wrong JSON type, or a missing
// required field, fails the whole record (and any list or record holding it).
//
// A record type T opts in with
//   static T fromJson(const platform::json::Json&);   // throws json::Error
//   platform::json::Json toJson() const;
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace platform::json {

template <class T>
concept Record = requires(const Json& j, const T& t) {
  { T::fromJson(j) } -> std::same_as<T>;
  { t.toJson() } -> std::convertible_to<Json>;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};

[[noreturn]] inline void fail(std::string_view where, std::string_view why) {
  throw Error(std::string(where) + ": " + std::string(why));
}

// Strict conversion of one JSON value to T. Integers accept whole numbers only
// (a float with an integral value counts as whole); reals accept any number.
template <class T>
T as(const Json& v, std::string_view where = "value") {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) fail(where, "expected a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) fail(where, "expected a string");
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(where, "number out of range");
        return static_cast<T>(u);
      }
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          fail(where, "number out of range");
      } else {
        if (i < 0) fail(where, "number out of range");
      }
      return static_cast<T>(i);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d ||
          d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d >= static_cast<double>(std::numeric_limits<T>::max()))
        fail(where, "expected a whole number");
      return static_cast<T>(d);
    }
    fail(where, "expected a number");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) fail(where, "expected a number");
    return v.get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) fail(where, "expected an array");
    T out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& e : v) {
      out.push_back(as<typename T::value_type>(e, std::string(where) + "[" + std::to_string(i++) + "]"));
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) fail(where, "expected an object");
    T out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.emplace(it.key(), as<typename T::mapped_type>(it.value(), std::string(where) + "." + it.key()));
    }
    return out;
  } else if constexpr (Record<T>) {
    if (!v.is_object()) fail(where, "expected an object");
    try {
      return T::fromJson(v);
    } catch (const Error& e) {
      throw Error(std::string(where) + "." + e.what());
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

// A required key: missing or null fails the record.
template <class T>
T req(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) fail(key, "missing");
  return as<T>(*it, key);
}

// An optional key: missing or null reads as absent; a wrong type fails the record.
template <class T>
std::optional<T> opt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return as<T>(*it, key);
}

// An optional key with a default for missing or null.
template <class T>
T optOr(const Json& obj, const char* key, T fallback) {
  auto v = opt<T>(obj, key);
  return v ? std::move(*v) : std::move(fallback);
}

// The JSON form of a value (records through toJson()).
template <class T>
Json toJsonValue(const T& v) {
  if constexpr (Record<T>) {
    return v.toJson();
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(toJsonValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = toJsonValue(e);
    return o;
  } else {
    return Json(v);
  }
}

template <class T>
void put(Json& obj, const char* key, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if constexpr (std::is_floating_point_v<typename T::value_type>) {
      // JSON has no NaN or infinity; the writer would turn them into null.
      if (v && !std::isfinite(*v)) return;
    }
    if (v) obj[key] = toJsonValue(*v);
  } else {
    obj[key] = toJsonValue(v);
  }
}

// Decodes a record from text or from a parsed value; the error names the first problem.
template <class T>
std::expected<T, std::string> decodeValue(const Json& j) noexcept {
  try {
    return as<T>(j, "$");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}
template <class T>
std::expected<T, std::string> decode(std::string_view text) noexcept {
  auto j = parseOrError(text);
  if (!j) return std::unexpected(j.error());
  return decodeValue<T>(*j);
}
template <class T>
std::string encode(const T& v) {
  return compact(toJsonValue(v));
}

}  // namespace platform::json
