/*
 * Checks how JSON text is parsed, bound to C++ fields and written out again. A table of documents
 * drives one parameterised test: the text is parsed, a Record full of recognisable defaults is
 * bound through a Reader, and the case's lambda inspects the fields before the Reader's first
 * error is compared. The plain tests after it cover syntax errors, the nesting limit, the
 * replacement of broken UTF-8 and the exact text that write produces for a given layout. The last
 * test feeds write's output back through parse and Reader, so the two directions have to agree.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/hostile_json.h"

namespace {

using qv::json::Layout;
using qv::json::Reader;
using qv::json::Value;

// The defaults mark what the reader left alone inside an array element: {"ID":2} ends as id 2 with
// the label still "none", and a null element leaves id at -1.
struct Item {
  int id = -1;
  std::string label = "none";
};

// Every field starts from a non-empty default so "unchanged" is visible.
struct Record {
  std::string name = "default";
  int timeout = 30;
  int64_t size = 7;
  double ratio = 0.5;
  bool enabled = false;
  std::vector<std::string> urls{"u1", "u2"};
  std::map<std::string, std::string> env{{"KEEP", "1"}};
  // Starts filled so that null, which empties it, can be told from a value of the wrong type,
  // which leaves 8080.
  std::optional<int> port = 8080;
  std::string pythonVersion = "3.11";
  std::vector<std::string> pythonRequires;
  // Holds one Item from the start, so that a null which empties the list is visible.
  std::vector<Item> items{Item{}};
};

// The order of these calls decides which mismatch is reported, because a type is only known to be
// wrong once a call asks for it and the Reader keeps the first error. With both name and timeout
// wrong, the message is about name. Moving a line here can therefore change the expected errors
// below.
void bindRecord(Reader& r, Record& rec) {
  r.field("name", rec.name);
  r.field("timeout", rec.timeout);
  r.field("size", rec.size);
  r.field("ratio", rec.ratio);
  r.field("enabled", rec.enabled);
  r.field("urls", rec.urls);
  r.field("env", rec.env);
  r.field("port", rec.port);
  // The outer key becomes part of the path in a message, as in python.requires[1]. A null or a
  // plain string under "python" leaves both nested fields as they were.
  r.object("python", [&](Reader& py) {
    py.field("version", rec.pythonVersion);
    py.field("requires", rec.pythonRequires);
  });
  // Elements keep their positions, and the index goes into the path, as in items[3].id.
  r.array<Item>("items", rec.items, [](Reader& sub, Item& item) {
    sub.field("id", item.id);
    sub.field("label", item.label);
  });
}

struct ReadCase {
  const char* name;
  const char* json;
  // Called before the error is compared. An ASSERT that fails in it leaves only the lambda, so the
  // test body still goes on to the error checks.
  std::function<void(const Record&)> check;
  const char* error;  // expected first mismatch, or nullptr for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. Without it a failing case would show the parameter as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class LenientRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LenientRead, BindsFields) {
  const ReadCase& c = GetParam();
  auto value = qv::json::parse(c.json);
  // Has to be an ASSERT: the value is dereferenced two lines further on.
  ASSERT_TRUE(value.has_value()) << value.error().message();
  Record rec;
  Reader r(*value);
  bindRecord(r, rec);
  c.check(rec);
  if (c.error) {
    ASSERT_TRUE(r.error().has_value());
    EXPECT_EQ(r.error()->message(), c.error);
    EXPECT_FALSE(r.status().has_value());
  } else {
    // The streamed message is evaluated only when the expectation fails, so the empty optional is
    // not dereferenced on success.
    EXPECT_FALSE(r.error().has_value()) << r.error()->message();
    EXPECT_TRUE(r.status().has_value());
  }
}

// The cases compare with this untouched Record instead of repeating its numbers, so a changed
// default needs no change there.
const Record kDefaults;

INSTANTIATE_TEST_SUITE_P(
    Json, LenientRead,
    ::testing::Values(
        ReadCase{"KeysMatchIgnoringCase", R"({"NAME":"n","TimeOut":5,"PYTHON":{"VERSION":"3.12"}})",
                 [](const Record& r) {
                   // Case is ignored on both levels: PYTHON selects the nested object and VERSION
                   // the field inside it.
                   EXPECT_EQ(r.name, "n");
                   EXPECT_EQ(r.timeout, 5);
                   EXPECT_EQ(r.pythonVersion, "3.12");
                 },
                 nullptr},
        ReadCase{"ExactKeyWinsOverEarlierFoldedOne", R"({"Name":"folded","name":"exact","NAME":"x"})",
                 [](const Record& r) { EXPECT_EQ(r.name, "exact"); }, nullptr},
        ReadCase{"FirstFoldedKeyWithoutExactOne", R"({"NAME":"first","Name":"second"})",
                 [](const Record& r) { EXPECT_EQ(r.name, "first"); }, nullptr},
        ReadCase{"NullKeepsScalarsAndEmptiesContainers",
                 R"({"name":null,"timeout":null,"ratio":null,"enabled":null,"urls":null,
                     "env":null,"port":null,"python":null,"items":null})",
                 [](const Record& r) {
                   // null counts as "no value" and not as a mismatch, so no error is expected.
                   // Scalars keep their defaults, while the list, the map, the optional and the
                   // array of objects are emptied.
                   EXPECT_EQ(r.name, kDefaults.name);
                   EXPECT_EQ(r.timeout, kDefaults.timeout);
                   EXPECT_EQ(r.ratio, kDefaults.ratio);
                   EXPECT_EQ(r.enabled, kDefaults.enabled);
                   EXPECT_EQ(r.pythonVersion, kDefaults.pythonVersion);
                   EXPECT_TRUE(r.urls.empty());
                   EXPECT_TRUE(r.env.empty());
                   EXPECT_FALSE(r.port.has_value());
                   EXPECT_TRUE(r.items.empty());
                 },
                 nullptr},
        ReadCase{"WrongTypesKeepFieldsAndTheRestApplies",
                 R"({"name":5,"timeout":"10","enabled":true,"ratio":"x","urls":"a",
                     "port":"80","python":"3.12","size":12})",
                 [](const Record& r) {
                   // Six of the eight values have the wrong type. None of them stops the binding:
                   // enabled and size are still applied, and only the mismatch met first, name, is
                   // reported.
                   EXPECT_EQ(r.name, kDefaults.name);
                   EXPECT_EQ(r.timeout, kDefaults.timeout);
                   EXPECT_EQ(r.ratio, kDefaults.ratio);
                   EXPECT_EQ(r.urls, kDefaults.urls);
                   EXPECT_EQ(r.port, kDefaults.port);
                   EXPECT_EQ(r.pythonVersion, kDefaults.pythonVersion);
                   EXPECT_TRUE(r.enabled);
                   EXPECT_EQ(r.size, 12);
                 },
                 "json: cannot unmarshal number 5 into field name of type string"},
        ReadCase{"FirstErrorIsKeptWhenLaterOnesFollow", R"({"timeout":"10","enabled":"yes"})",
                 [](const Record& r) { EXPECT_FALSE(r.enabled); },
                 "json: cannot unmarshal string into field timeout of type int"},
        ReadCase{"UnknownKeysAreIgnored", R"({"extra":{"deep":[1,{"x":null}]},"name":"n","Other":1})",
                 [](const Record& r) { EXPECT_EQ(r.name, "n"); }, nullptr},
        ReadCase{"NestedObjectsAndArraysOfObjects",
                 R"({"python":{"version":"3.13","requires":["a","b"],"junk":1},
                     "items":[{"id":1,"label":"one"},{"ID":2},null,{"id":"3"},7]})",
                 [](const Record& r) {
                   EXPECT_EQ(r.pythonVersion, "3.13");
                   EXPECT_EQ(r.pythonRequires, (std::vector<std::string>{"a", "b"}));
                   // The null and the 7 take a slot too, so five elements give five Items. It is
                   // an ASSERT because the indexes below rely on the size. The null raises no
                   // error, and the string at index 3 is met before the 7, hence items[3].id in
                   // the message.
                   ASSERT_EQ(r.items.size(), 5u);
                   EXPECT_EQ(r.items[0].id, 1);
                   EXPECT_EQ(r.items[0].label, "one");
                   EXPECT_EQ(r.items[1].id, 2);
                   EXPECT_EQ(r.items[1].label, "none");
                   EXPECT_EQ(r.items[2].id, -1);
                   EXPECT_EQ(r.items[3].id, -1);
                   EXPECT_EQ(r.items[4].id, -1);
                 },
                 "json: cannot unmarshal string into field items[3].id of type int"},
        ReadCase{"NestedWrongTypeNamesThePath", R"({"python":{"requires":["a",2]}})",
                 [](const Record& r) {
                   // A wrong element of a list leaves an empty string in its slot instead of being
                   // dropped, so later elements keep their index.
                   EXPECT_EQ(r.pythonRequires, (std::vector<std::string>{"a", ""}));
                 },
                 "json: cannot unmarshal number 2 into field python.requires[1] of type string"},
        ReadCase{"IntOverflowIsRefused", R"({"timeout":2147483648,"size":9223372036854775807})",
                 [](const Record& r) {
                   // 2147483648 is one above the largest 32-bit int, so timeout stays 30. The size
                   // given is exactly the largest int64 and is accepted.
                   EXPECT_EQ(r.timeout, kDefaults.timeout);
                   EXPECT_EQ(r.size, INT64_MAX);
                 },
                 "json: cannot unmarshal number 2147483648 into field timeout of type int"},
        ReadCase{"Int64OverflowIsRefused", R"({"size":9223372036854775808,"timeout":-2147483648})",
                 [](const Record& r) {
                   // Here size is one above its range and keeps 7, while timeout takes the
                   // smallest 32-bit int, which still fits.
                   EXPECT_EQ(r.size, kDefaults.size);
                   EXPECT_EQ(r.timeout, INT32_MIN);
                 },
                 "json: cannot unmarshal number 9223372036854775808 into field size of type int64"},
        ReadCase{"FractionIntoIntIsRefused", R"({"timeout":1.5})",
                 [](const Record& r) { EXPECT_EQ(r.timeout, kDefaults.timeout); },
                 "json: cannot unmarshal number 1.5 into field timeout of type int"},
        ReadCase{"ExponentIntoIntIsRefused", R"({"timeout":1e3})",
                 [](const Record& r) { EXPECT_EQ(r.timeout, kDefaults.timeout); },
                 "json: cannot unmarshal number 1000.0 into field timeout of type int"},
        ReadCase{"IntegerIntoDouble", R"({"ratio":2})",
                 [](const Record& r) { EXPECT_EQ(r.ratio, 2.0); }, nullptr},
        ReadCase{"MapAddsEntriesAndSkipsWrongOnes", R"({"env":{"A":"x","KEEP":3,"B":null}})",
                 [](const Record& r) {
                   // A map is merged into, not replaced: A is added, KEEP holds on to "1" because
                   // 3 is no string, and the null B creates no entry.
                   EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"A", "x"}, {"KEEP", "1"}}));
                 },
                 "json: cannot unmarshal number 3 into field env.KEEP of type string"},
        ReadCase{"ListReplacesWholeDefault", R"({"urls":["x"],"port":443})",
                 [](const Record& r) {
                   // In contrast to the map, a list drops its old contents: u1 and u2 are gone.
                   EXPECT_EQ(r.urls, (std::vector<std::string>{"x"}));
                   EXPECT_EQ(r.port, 443);
                 },
                 nullptr},
        ReadCase{"TopLevelNotAnObject", R"(["name"])",
                 [](const Record& r) { EXPECT_EQ(r.name, kDefaults.name); },
                 "json: cannot unmarshal array into value of type object"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// True means that the variable was written. A null, a wrong type and a missing key all give false,
// so the result alone does not tell them apart.
TEST(JsonReader, FieldReportsWhetherItAssigned) {
  auto v = qv::json::parse(R"({"a":"x","b":null,"c":1})");
  ASSERT_TRUE(v);
  Reader r(*v);
  std::string a, b, c, d;
  EXPECT_TRUE(r.field("a", a));
  EXPECT_FALSE(r.field("b", b));
  EXPECT_FALSE(r.field("c", c));
  EXPECT_FALSE(r.field("d", d));
  // find ignores case as well: the document only has "c".
  ASSERT_NE(r.find("C"), nullptr);
  EXPECT_EQ(*r.find("C"), 1);
}

TEST(JsonParse, ErrorsAreReturned) {
  for (const char* text : {"", "{", R"({"a":1} x)", "{'a':1}", R"({"a":01})", "[1,]"}) {
    auto v = qv::json::parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(v.error().message().rfind("json: ", 0), 0u) << v.error().message();
  }
}

// The two entry points get the same inputs, since both have to apply the limit. The expected
// message spells out 512, so a new maxDepth needs a new text here.
TEST(JsonParse, NestingIsBoundedAtMaxDepthByBothReaders) {
  using qv::json::maxDepth;
  using qv::testing::nestedLists;
  // Builds maxDepth objects inside each other around the number 1. The number is no container and
  // adds no level, so this lies exactly at the limit.
  std::string objects;
  for (size_t i = 0; i < maxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(maxDepth, '}');
  // Brackets inside strings, escaped quotes and backslashes included, are text.
  const std::string inString = "[\"\\\"" + std::string(2000, '[') + "\\\\\"]";

  // Hides qv::json::Reader inside this test. The function pointer works because both functions
  // share one signature.
  struct Reader {
    const char* name;
    qv::Result<Value> (*read)(std::string_view);
  } readers[] = {{"parse", qv::json::parse}, {"parseFirst", qv::json::parseFirst}};
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    // Exactly at the limit parses; one deeper is refused, also with objects mixed in.
    for (const std::string& fits : {nestedLists(maxDepth), objects}) {
      auto v = reader.read(fits);
      EXPECT_TRUE(v.has_value()) << v.error().message();
    }
    // Lists and objects count together: one object around maxDepth lists is one level too many.
    // The "]}" inside a string must not lower the count, and the row of unclosed brackets must be
    // refused for its depth, not for its missing end.
    for (const std::string& deep : {nestedLists(maxDepth + 1), nestedLists(100000),
                                    "{\"a\":" + nestedLists(maxDepth) + "}",
                                    "{\"s\":\"]}\",\"a\":" + nestedLists(maxDepth) + "}",
                                    std::string(200000, '[')}) {
      auto v = reader.read(deep);
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), "json: nesting deeper than 512 levels");
    }
    auto v = reader.read(inString);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ((*v)[0].get<std::string>(), "\"" + std::string(2000, '[') + "\\");
  }

  // parseFirst reads no further than its first value, whatever depth follows it.
  for (const std::string& first : {std::string("[1]"), std::string("{\"a\":[]}"), std::string("\"x\""),
                                   std::string("7")}) {
    auto v = qv::json::parseFirst(first + " " + nestedLists(maxDepth + 1));
    ASSERT_TRUE(v.has_value()) << first << ": " << v.error().message();
    EXPECT_EQ(*v, Value::parse(first));
  }
}

// One replacement character stands for each bad byte: \xff, the \xc3 whose second byte is missing,
// and the three bytes of an encoded surrogate. The "(" after \xc3 is valid by itself and survives.
TEST(JsonParse, InvalidUTF8IsReplaced) {
  auto v = qv::json::parse("{\"name\":\"a\xff\xc3(b\xed\xa0\x80\"}");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["name"].get<std::string>(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonParse, UnpairedSurrogateEscapesAreReplaced) {
  // A high surrogate followed by a low one is a single character; in the reverse order both are
  // replaced. Some literals are split before "b" or "A" because a hex escape swallows all hex
  // digits that follow it.
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"(["a\udcffb"])", "a\xEF\xBF\xBD" "b"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\ude00\ud83d"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(["\ud83d\u0041"])", "\xEF\xBF\xBD" "A"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, then plain text
  };
  for (const auto& c : cases) {
    auto v = qv::json::parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().message();
    EXPECT_EQ((*v)[0].get<std::string>(), c.want) << c.json;
  }
}

TEST(JsonWrite, EscapesHtmlAndLineSeparatorsKeepsOtherText) {
  Value v = Value::object();
  v["html"] = "<a href=\"x\">&amp;</a>";
  v["lines"] = "\xE2\x80\xA8|\xE2\x80\xA9|\n\t\x01";
  v["zh"] = "中文 ✓";
  // Keys go through the same escaping as values.
  v["<key>"] = true;
  EXPECT_EQ(qv::json::write(v),
            R"({"html":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e",)"
            R"("lines":"\u2028|\u2029|\n\t\u0001","zh":"中文 ✓","\u003ckey\u003e":true})");
}

TEST(JsonWrite, InvalidUTF8IsReplacedNotThrown) {
  Value v = Value::object();
  // The \xc3 at the end is the start of a character that never comes, and it is replaced like the
  // bytes that are invalid anywhere.
  v["bad\xfe"] = std::string("a\xff" "b\xc3");
  std::string out;
  ASSERT_NO_THROW(out = qv::json::write(v));
  EXPECT_EQ(out, "{\"bad\xEF\xBF\xBD\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
}

TEST(JsonWrite, Layouts) {
  // Insertion order, not alphabetical: "b" stays before "a".
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({"x", 2});
  // An empty object stays {} on one line, even in the indented layouts.
  v["e"] = Value::object();
  v["n"] = nullptr;

  struct Case {
    Layout layout;
    std::string want;
  };
  const Case cases[] = {
      {Layout::compact(), R"({"b":1,"a":["x",2],"e":{},"n":null})"},
      {Layout::compactNewline(), "{\"b\":1,\"a\":[\"x\",2],\"e\":{},\"n\":null}\n"},
      {Layout::indented(2),
       "{\n  \"b\": 1,\n  \"a\": [\n    \"x\",\n    2\n  ],\n  \"e\": {},\n  \"n\": null\n}"},
      {Layout::indented(4, true),
       "{\n    \"b\": 1,\n    \"a\": [\n        \"x\",\n        2\n    ],\n    \"e\": {},\n"
       "    \"n\": null\n}\n"},
      {Layout::indented(1), "{\n \"b\": 1,\n \"a\": [\n  \"x\",\n  2\n ],\n \"e\": {},\n \"n\": null\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::json::write(v, c.layout), c.want)
        << "indent " << c.layout.indent << " newline " << c.layout.closingNewline;
  }
}

// The written text holds escapes for <, >, & and the line separator, so equality shows that
// reading decodes them to the same bytes.
TEST(JsonWrite, RoundTripsThroughTheReader) {
  Value v = Value::object();
  v["name"] = "<&>\xE2\x80\xA8";
  auto back = qv::json::parse(qv::json::write(v, Layout::indented(2)));
  ASSERT_TRUE(back);
  Reader r(*back);
  std::string name;
  EXPECT_TRUE(r.field("name", name));
  EXPECT_EQ(name, "<&>\xE2\x80\xA8");
}

}  // namespace
