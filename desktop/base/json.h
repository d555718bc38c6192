#pragma once
// The one JSON reader and writer of the program.
//
// Reading is lenient, the way the state files have always been read: unknown keys are
// ignored, a key matches a field also when only the ASCII letter case differs (an exact
// match wins, else the first such key in the document), null leaves a scalar field alone
// (and empties a list, a map or an optional), and a value of the wrong type leaves its
// field alone while the other fields still apply. The first such mismatch is kept, so a
// caller can report it. Integer fields take integer literals in range only (no 2.0).
//
//   qv::json::Reader r(value);
//   r.field("name", cfg.name);
//   r.object("python", [&](qv::json::Reader& py) { py.field("version", cfg.version); });
//   if (auto st = r.status(); !st) ...
//
// Writing escapes "<", ">", "&", U+2028 and U+2029, replaces invalid UTF-8 with U+FFFD and
// never fails; object keys keep the order they were inserted in.
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::json {

using Value = nlohmann::ordered_json;

// Arrays and objects may nest this deep, no deeper: values are copied and walked
// recursively all over the program, and a few hundred kilobytes of "[" would otherwise
// overflow a thread's stack.
inline constexpr size_t maxDepth = 512;

// Parses one JSON text (trailing content is an error). Invalid UTF-8 and unpaired
// surrogate escapes are taken as U+FFFD rather than refused; nesting deeper than maxDepth
// is an error.
Result<Value> parse(std::string_view text);
// Parses the first JSON value of the text; what follows it is not examined. An empty or
// cut text fails with the parser's end-of-input message; nesting deeper than maxDepth is an
// error, as for parse.
Result<Value> parseFirst(std::string_view text);

struct Layout {
  int indent = -1;              // spaces per level; below 0 writes one line
  bool closingNewline = false;  // one "\n" after the value

  static constexpr Layout compact() { return {-1, false}; }
  static constexpr Layout compactNewline() { return {-1, true}; }
  static constexpr Layout indented(int spaces, bool newline = false) { return {spaces, newline}; }
};

std::string write(const Value& value, Layout layout = Layout::compact());

// Appends the inside of a JSON string for text, without the quotes, escaped byte for byte as
// write escapes a string value: for hot paths that write a fixed shape of message directly.
// An invalid or cut UTF-8 sequence becomes one U+FFFD per longest valid start, so text cut at
// any byte and appended in pieces reads as it would whole, as long as a piece that follows a
// cut starts with an ASCII byte.
void appendEscaped(std::string& out, std::string_view text);

namespace detail {

// Where the first mismatch of a whole read goes; nested readers share it.
struct Sink {
  std::optional<Error> first;
  void mismatch(const Value& got, const std::string& where, std::string_view type);
};

std::string join(const std::string& path, std::string_view key);
std::string index(const std::string& path, size_t i);
bool decodeString(const Value& v, std::string& out, Sink& sink, const std::string& where);
bool decodeBool(const Value& v, bool& out, Sink& sink, const std::string& where);
bool decodeDouble(const Value& v, double& out, Sink& sink, const std::string& where);
bool decodeInt(const Value& v, int64_t min, int64_t max, int64_t& out, Sink& sink,
               const std::string& where, std::string_view type);

template <class T>
struct TypeName;
template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeName<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct TypeName<int> {
  static std::string get() { return "int"; }
};
template <>
struct TypeName<int64_t> {
  static std::string get() { return "int64"; }
};
template <>
struct TypeName<double> {
  static std::string get() { return "double"; }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "array of " + TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::map<std::string, T>> {
  static std::string get() { return "map of " + TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string get() { return TypeName<T>::get(); }
};

// Each overload returns true when it assigned out; on a mismatch out is left unchanged.
inline bool decode(const Value& v, std::string& out, Sink& s, const std::string& w) {
  return decodeString(v, out, s, w);
}
inline bool decode(const Value& v, bool& out, Sink& s, const std::string& w) {
  return decodeBool(v, out, s, w);
}
inline bool decode(const Value& v, double& out, Sink& s, const std::string& w) {
  return decodeDouble(v, out, s, w);
}
inline bool decode(const Value& v, int& out, Sink& s, const std::string& w) {
  int64_t n = 0;
  if (!decodeInt(v, INT32_MIN, INT32_MAX, n, s, w, "int")) return false;
  out = static_cast<int>(n);
  return true;
}
inline bool decode(const Value& v, int64_t& out, Sink& s, const std::string& w) {
  return decodeInt(v, INT64_MIN, INT64_MAX, out, s, w, "int64");
}

template <class T>
bool decode(const Value& v, std::vector<T>& out, Sink& s, const std::string& w);
template <class T>
bool decode(const Value& v, std::map<std::string, T>& out, Sink& s, const std::string& w);
template <class T>
bool decode(const Value& v, std::optional<T>& out, Sink& s, const std::string& w);

// A list is replaced as a whole; an element of the wrong type stays default-valued.
template <class T>
bool decode(const Value& v, std::vector<T>& out, Sink& s, const std::string& w) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) {
    s.mismatch(v, w, TypeName<std::vector<T>>::get());
    return false;
  }
  std::vector<T> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    decode(v[i], item, s, index(w, i));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

// Entries are added to what the map holds; an entry of the wrong type keeps its old value.
template <class T>
bool decode(const Value& v, std::map<std::string, T>& out, Sink& s, const std::string& w) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_object()) {
    s.mismatch(v, w, TypeName<std::map<std::string, T>>::get());
    return false;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    if (auto old = out.find(it.key()); old != out.end()) item = old->second;
    if (decode(it.value(), item, s, join(w, it.key()))) out[it.key()] = std::move(item);
  }
  return true;
}

template <class T>
bool decode(const Value& v, std::optional<T>& out, Sink& s, const std::string& w) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T item = out ? *out : T{};
  if (!decode(v, item, s, w)) return false;
  out = std::move(item);
  return true;
}

template <class T>
concept Decodable = requires(const Value& v, T& out, Sink& s, const std::string& w) {
  { decode(v, out, s, w) } -> std::same_as<bool>;
};

}  // namespace detail

// Binds the members of one JSON object to C++ fields. Not copyable: a nested reader
// points at its parent's record of the first mismatch.
class Reader {
 public:
  // A value that is neither an object nor null is recorded as a mismatch; every field
  // then stays unchanged.
  explicit Reader(const Value& value);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The member for key: an exact match, else the first whose key differs only in ASCII
  // letter case; nullptr when there is none.
  const Value* find(std::string_view key) const;

  // Fills out from the member key; true when out was assigned. Supports std::string,
  // bool, int, int64_t, double and vectors, string-keyed maps and optionals of those.
  template <detail::Decodable T>
  bool field(std::string_view key, T& out) {
    const Value* v = find(key);
    return v && detail::decode(*v, out, *sink_, detail::join(path_, key));
  }

  // Runs bind over the nested object key; absent or null does nothing.
  bool object(std::string_view key, const std::function<void(Reader&)>& bind);

  // Replaces out with one element per member of the array key, each default-constructed
  // and then bound from its object (null and mismatched elements stay default).
  template <class T>
  bool array(std::string_view key, std::vector<T>& out,
             const std::type_identity_t<std::function<void(Reader&, T&)>>& bind) {
    const Value* v = find(key);
    if (!v) return false;
    std::string where = detail::join(path_, key);
    if (v->is_null()) {
      out.clear();
      return true;
    }
    if (!v->is_array()) {
      sink_->mismatch(*v, where, "array");
      return false;
    }
    std::vector<T> items;
    items.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      T item{};
      Reader sub((*v)[i], detail::index(where, i), sink_);
      if (sub.object_) bind(sub, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }

  // The first mismatch of this read (nested readers included), in binding order.
  const std::optional<Error>& error() const { return sink_->first; }
  Status status() const;

 private:
  Reader(const Value& value, std::string path, detail::Sink* sink);

  const Value* object_ = nullptr;  // null unless the value is an object
  std::string path_;               // dotted name of this object, for messages
  detail::Sink own_;
  detail::Sink* sink_;
};

}  // namespace qv::json
