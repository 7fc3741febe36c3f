#include "platform/json_line.h"

#include <simdjson.h>

namespace platform::json {

namespace {

namespace dom = simdjson::dom;

std::optional<std::string> textOf(dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
}

}  // namespace

LineFields lineFields(std::string_view text) noexcept {
  LineFields out;
  try {
    thread_local dom::parser parser;
    dom::element doc;
    if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) return out;
    out.parsed = true;
    dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return out;
    out.isObject = true;
    // Later members replace earlier ones with the same key.
    for (dom::key_value_pair field : obj) {
      if (field.key == "type") {
        out.type = textOf(field.value);
      } else if (field.key == "role") {
        out.role = textOf(field.value);
      } else if (field.key == "cwd") {
        out.cwd = textOf(field.value);
      } else if (field.key == "payload") {
        dom::object payload;
        out.payloadIsObject = field.value.get_object().get(payload) == simdjson::SUCCESS;
        out.payloadType.reset();
        out.payloadRole.reset();
        out.payloadCwd.reset();
        if (!out.payloadIsObject) continue;
        for (dom::key_value_pair inner : payload) {
          if (inner.key == "type") out.payloadType = textOf(inner.value);
          else if (inner.key == "role") out.payloadRole = textOf(inner.value);
          else if (inner.key == "cwd") out.payloadCwd = textOf(inner.value);
        }
      }
    }
  } catch (...) {
    return LineFields{};
  }
  return out;
}

}  // namespace platform::json
