#include "base/json.h"

#include <array>
#include <cmath>
#include <cstring>
#include <sstream>

#include "base/strings.h"

namespace qv::json {
namespace {

// The value of four hexadecimal digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Python writes undecodable file names as lone surrogate escapes ("\udcff"); nlohmann
// refuses the whole text for one, so each becomes "\ufffd". nullopt when there is none.
std::optional<std::string> replaceLoneSurrogates(std::string_view s) {
  std::string out;
  size_t copied = 0;
  bool changed = false, inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!inString) {
      inString = s[i] == '"';
      continue;
    }
    if (s[i] == '"') {
      inString = false;
      continue;
    }
    if (s[i] != '\\') continue;
    int cp = i + 1 < s.size() && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
    if (cp < 0xD800 || cp > 0xDFFF) {
      ++i;  // skip the escaped character; a malformed escape is the parser's to report
      continue;
    }
    if (cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int low = hex4(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    out.append(s.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    changed = true;
    i += 5;
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// Whether the arrays and objects of text nest deeper than maxDepth. Brackets inside strings
// do not count; a malformed text is left for the parser to report. With firstOnly the scan
// ends with the first value, as the parser does.
bool nestsTooDeep(std::string_view text, bool firstOnly = false) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // The string ends at the first quote not escaped by an odd run of backslashes; most of
      // a large message is one string, so look for quotes, not at every byte.
      for (;;) {
        const void* q = std::memchr(text.data() + i + 1, '"', text.size() - i - 1);
        if (!q) return false;
        size_t at = static_cast<size_t>(static_cast<const char*>(q) - text.data());
        size_t slashes = 0;
        while (at - slashes > i + 1 && text[at - slashes - 1] == '\\') ++slashes;
        i = at;
        if (slashes % 2 == 0) break;
      }
      if (firstOnly && depth == 0) return false;  // the first value was a string
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      if (--depth == 0 && firstOnly) return false;
    } else if (firstOnly && depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;  // the first value is not an array or object
    }
  }
  return false;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag says nothing
// to a reader of ours.
std::string libraryMessage(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  if (nestsTooDeep(text))
    return fail("json: nesting deeper than " + std::to_string(maxDepth) + " levels");
  std::string fixed;
  if (!isValidUTF8(text)) {
    fixed = toValidUTF8(text);
    text = fixed;
  }
  std::optional<std::string> unpaired = replaceLoneSurrogates(text);
  if (unpaired) text = *unpaired;
  try {
    return Value::parse(text.data(), text.data() + text.size());
  } catch (const Value::exception& e) {
    return fail("json: " + libraryMessage(e.what()));
  }
}

Result<Value> parseFirst(std::string_view text) {
  if (nestsTooDeep(text, true))
    return fail("json: nesting deeper than " + std::to_string(maxDepth) + " levels");
  std::string fixed = isValidUTF8(text) ? std::string(text) : toValidUTF8(text);
  if (auto unpaired = replaceLoneSurrogates(fixed)) fixed = std::move(*unpaired);
  // Most texts are one value and nothing after it: parsed as a whole, without the stream's
  // cost per character.
  if (Value whole = Value::parse(fixed.data(), fixed.data() + fixed.size(), nullptr, false); !whole.is_discarded())
    return whole;
  // The stream form stops after the first value instead of demanding the end of input.
  const size_t size = fixed.size();
  std::istringstream in(std::move(fixed));
  Value v;
  try {
    in >> v;
  } catch (const Value::parse_error& e) {
    // Input that stops inside its value is cut, whatever token it stopped in.
    if (e.byte >= size) return fail("json: unexpected end of JSON input");
    // The library quotes the text it read last, which may be most of a large body.
    std::string message = libraryMessage(e.what());
    if (auto quoted = message.find("; last read:"); quoted != std::string::npos) message.resize(quoted);
    return fail("json: " + message);
  } catch (const Value::exception& e) {
    return fail("json: " + libraryMessage(e.what()));
  }
  return v;
}

std::string write(const Value& value, Layout layout) {
  std::string raw = value.dump(layout.indent, ' ', false, Value::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // Outside strings the text holds none of these characters, so one pass over the whole
  // text is enough.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  if (layout.closingNewline) out += '\n';
  return out;
}

namespace {

// How many bytes form a valid UTF-8 sequence at the start of s; when none does, the negated
// length of its longest valid start (at least one byte), which one U+FFFD replaces.
int utf8Sequence(std::string_view s) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(0);
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < need; ++k) {
    if (static_cast<size_t>(k) >= s.size()) return -k;
    const unsigned char c = b(k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -k;
  }
  return need;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // What passes unchanged: printable ASCII but for the quote, the backslash, <, > and &.
  static constexpr auto plainTable = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  const auto plain = [](unsigned char c) { return plainTable[c]; };
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    if (run == text.size()) break;
    i = run;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // the other control characters and <, >, &
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      ++i;
      continue;
    }
    const int n = utf8Sequence(text.substr(i));
    if (n < 0) {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n);
    } else if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
}

namespace detail {

void Sink::mismatch(const Value& got, const std::string& where, std::string_view type) {
  if (first) return;
  std::string what;
  switch (got.type()) {
    case Value::value_t::string: what = "string"; break;
    case Value::value_t::boolean: what = "bool"; break;
    case Value::value_t::array: what = "array"; break;
    case Value::value_t::object: what = "object"; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: what = "number " + got.dump(); break;
    default: what = got.type_name(); break;
  }
  std::string into = where.empty() ? "value" : "field " + where;
  first = Error("json: cannot unmarshal " + what + " into " + into + " of type " +
                std::string(type));
}

std::string join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

std::string index(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

bool decodeString(const Value& v, std::string& out, Sink& sink, const std::string& where) {
  if (v.is_null()) return false;
  if (!v.is_string()) {
    sink.mismatch(v, where, "string");
    return false;
  }
  out = v.get_ref<const std::string&>();
  return true;
}

bool decodeBool(const Value& v, bool& out, Sink& sink, const std::string& where) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) {
    sink.mismatch(v, where, "bool");
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool decodeDouble(const Value& v, double& out, Sink& sink, const std::string& where) {
  if (v.is_null()) return false;
  if (!v.is_number() || !std::isfinite(v.get<double>())) {
    sink.mismatch(v, where, "double");
    return false;
  }
  out = v.get<double>();
  return true;
}

bool decodeInt(const Value& v, int64_t min, int64_t max, int64_t& out, Sink& sink,
               const std::string& where, std::string_view type) {
  if (v.is_null()) return false;
  // Unsigned first: nlohmann marks every literal without a sign as unsigned.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(n);
      return true;
    }
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= min && n <= max) {
      out = n;
      return true;
    }
  }
  sink.mismatch(v, where, type);
  return false;
}

}  // namespace detail

Reader::Reader(const Value& value) : Reader(value, std::string(), nullptr) {}

Reader::Reader(const Value& value, std::string path, detail::Sink* sink)
    : path_(std::move(path)), sink_(sink ? sink : &own_) {
  if (value.is_object())
    object_ = &value;
  else if (!value.is_null())
    sink_->mismatch(value, path_, "object");
}

const Value* Reader::find(std::string_view key) const {
  if (!object_) return nullptr;
  const auto& members = object_->get_ref<const Value::object_t&>();
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  for (const auto& [k, v] : members)
    if (equalFoldASCII(k, key)) return &v;
  return nullptr;
}

bool Reader::object(std::string_view key, const std::function<void(Reader&)>& bind) {
  const Value* v = find(key);
  if (!v || v->is_null()) return false;
  Reader sub(*v, detail::join(path_, key), sink_);
  if (!sub.object_) return false;
  bind(sub);
  return true;
}

Status Reader::status() const {
  if (sink_->first) return fail(*sink_->first);
  return ok();
}

}  // namespace qv::json
