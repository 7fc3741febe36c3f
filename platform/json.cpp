#include "platform/json_full.h"
#include "platform/json_numbers.h"

namespace platform::json {

namespace {

// Copying, comparing and writing a value recurse once per level, so a value
// nested deeply enough overflows the stack long after the parse succeeded.
// Real formats stay far below this.
constexpr int kMaxDepth = 128;

// nlohmann's lexer takes a NUL byte for the end of the input and would accept
// whatever follows it; inside a string a raw NUL is invalid anyway.
bool holdsNul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

}  // namespace

// Exact for text that is valid JSON; anything else fails the parse that follows anyway.
bool nestedTooDeep(std::string_view text) noexcept {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0, n = text.size(); i < n; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

// The only calls into nlohmann's parser: every outside text passes the depth bound first.
std::optional<Json> parse(std::string_view text) noexcept {
  if (holdsNul(text) || nestedTooDeep(text)) return std::nullopt;
  try {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;  // allocation failure
  }
}

std::expected<Json, std::string> parseOrError(std::string_view text) noexcept {
  if (holdsNul(text)) return std::unexpected(std::string("JSON text holds a NUL byte"));
  if (nestedTooDeep(text)) {
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// Sees what the value parse() builds would change: integers beyond 64 bits become reals
// that lose digits, and out-of-range reals become infinities written as null.
struct NumberCheck : nlohmann::json_sax<Json> {
  std::string problem;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& raw) override {
    if (raw.find_first_of(".eE") == std::string::npos) problem = "the integer " + raw + " does not fit in 64 bits";
    else if (!std::isfinite(value)) problem = "the number " + raw + " is out of range";
    return problem.empty();
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::optional<std::string> lossyNumber(std::string_view text) noexcept {
  if (holdsNul(text) || nestedTooDeep(text)) return std::nullopt;
  try {
    NumberCheck check;
    Json::sax_parse(text.begin(), text.end(), &check, Json::input_format_t::json, /*strict=*/false);
    if (check.problem.empty()) return std::nullopt;
    return check.problem;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

struct SinkStopped {};

// Hands nlohmann's writer output on as it comes (its strings in pieces of its own buffer).
class SinkAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkAdapter(const std::function<bool(std::string_view)>& sink) : sink_(sink) {}
  void write_character(char c) override { put(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t length) override { put(std::string_view(s, length)); }

 private:
  void put(std::string_view piece) {
    if (!sink_(piece)) throw SinkStopped{};
  }
  const std::function<bool(std::string_view)>& sink_;
};

// The end of a cut that falls inside a UTF-8 sequence goes.
std::size_t wholeCharacters(std::string_view s) {
  std::size_t lead = s.size();
  while (lead > 0 && s.size() - lead < 4 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return s.size();
  const auto c = static_cast<unsigned char>(s[lead - 1]);
  const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return s.size() - (lead - 1) < length ? lead - 1 : s.size();
}

}  // namespace

// The same writer as compact() and pretty(), so every byte handed on is theirs.
bool write(const Json& j, bool pretty, const std::function<bool(std::string_view)>& sink) {
  nlohmann::detail::serializer<Json> writer(std::make_shared<SinkAdapter>(sink), ' ', Json::error_handler_t::replace);
  try {
    writer.dump(j, pretty, /*ensure_ascii=*/false, pretty ? 2 : 0);
  } catch (const SinkStopped&) {
    return false;
  }
  return true;
}

std::string writePrefix(const Json& j, bool pretty, std::size_t maxBytes, bool* whole) {
  std::string out;
  const bool all = write(j, pretty, [&](std::string_view piece) {
    const std::size_t room = maxBytes - out.size();
    out.append(piece.substr(0, room));
    return piece.size() <= room;
  });
  if (!all) out.resize(wholeCharacters(out));
  if (whole) *whole = all;
  return out;
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> getString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> getInt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  double d = v->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<double> getNumber(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> getBool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* getObject(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

const Json* getArray(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_array() ? v : nullptr;
}

}  // namespace platform::json
