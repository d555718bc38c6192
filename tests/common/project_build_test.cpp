/*
 * Pins how a build.qv file is read, checked, translated and written back. parseProjectBuild tries
 * JSON first and then an older-looking text block, cleanPipConfig tidies and checks the pip lists,
 * parseUVInstallOptions turns pip options into uv arguments, and encodeProjectBuild writes the
 * JSON form. Most behaviour sits in tables that drive parameterized tests, where a non-empty error
 * or a false valid flag marks input to be refused. Error texts are compared in full, so rewording
 * a message means changing the tables too. fullConfig ties reading and writing to the same value.
 */
#include "common/project_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv::cleanPipConfig;
using qv::parseProjectBuild;
using qv::parseUVInstallOptions;
using qv::projectBuildConfig;
using qv::requirementKey;

using Strings = std::vector<std::string>;

const std::string formatError = qv::buildFileFormatError;

// ---------------------------------------------------------------- parseProjectBuild

struct ParseCase {
  // Becomes part of the test's name, where GoogleTest takes only letters, digits and underscores;
  // names must also be unique within the table.
  const char* name;
  std::string file;
  std::string error;  // empty: success
  // Not looked at when error is set, so refused cases leave it out.
  projectBuildConfig want{};
};

// The other fields stay empty and are compared as well, so a case built on this also proves that
// nothing else was filled in.
projectBuildConfig pipOnly(Strings options, Strings install) {
  projectBuildConfig c;
  c.Pip.Options = std::move(options);
  c.Pip.Install = std::move(install);
  return c;
}

// Used both as the result of reading json_full and as the input of the encoder tests. The python
// pair is version, then requires.
projectBuildConfig fullConfig() {
  projectBuildConfig c;
  c.Name = "demo";
  c.Version = "1.0.0";
  c.Entry = "__init__.py";
  c.Parameters = {"-m", "PyInstaller"};
  c.Python = {"3.13", ">=3.13,<3.14"};
  c.Pip = {{"--timeout", "1000"}, {"quorvix", "pymysql"}};
  return c;
}

// The order of attempts explains many rows. A file that fails as JSON is searched for a text
// block, so json_wrong_type_then_block succeeds through its second half, while
// json_options_as_text ends in the format error because it has no such block. In JSON, a null list
// element becomes empty text, and a section given twice is merged. Key names ignore case by
// Unicode folding: the bytes C5 BF are the long s, which folds to s, so that key counts as
// "options".
const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases = {
      // JSON form
      {"json_full",
       R"({"name": "demo", "version": "1.0.0", "entry": "__init__.py",
           "parameters": ["-m", "PyInstaller"],
           "python": {"version": "3.13", "requires": "\u003e=3.13,\u003c3.14"},
           "pip": {"options": ["--timeout", "1000"], "install": ["quorvix", "pymysql"]},
           "unknown": {"deep": [1, 2, {"x": null}]}})",
       "", fullConfig()},
      {"json_null_is_empty", "  null\n", "", {}},
      {"json_empty_object", "{}", "", {}},
      {"json_keys_ignore_case", R"({"Pip": {"INSTALL": ["requests"], "Options": ["--upgrade"]}})",
       "", pipOnly({"--upgrade"}, {"requests"})},
      {"json_key_with_long_s", "{\"pip\": {\"option\xC5\xBF\": [\"--no-cache\"]}}", "",
       pipOnly({"--no-cache"}, {})},
      {"json_null_fields_stay_empty",
       R"({"name": null, "python": null, "pip": {"options": null, "install": ["a", null]}})", "",
       pipOnly({}, {"a", ""})},
      {"json_wrong_type_of_unknown_key_is_ignored", R"({"extra": 5, "pip": {"install": ["a"]}})",
       "", pipOnly({}, {"a"})},
      {"json_repeated_section_merges",
       R"({"pip": {"install": ["a"]}, "PIP": {"options": ["--upgrade"]}})", "",
       pipOnly({"--upgrade"}, {"a"})},
      // JSON failures fall through to the text form, which finds no block here.
      {"json_options_as_text", R"({"pip": {"options": "--upgrade", "install": ["a"]}})",
       formatError},
      {"json_number_for_name", R"({"name": 1})", formatError},
      {"json_wrong_element_type", R"({"pip": {"install": ["a", 2]}})", formatError},
      {"json_section_as_list", R"({"python": ["3.12"]})", formatError},
      {"json_top_level_array", R"(["pip"])", formatError},
      {"json_top_level_text", R"("hello")", formatError},
      {"json_byte_order_mark", "\xEF\xBB\xBF{\"pip\": {\"install\": [\"a\"]}}", formatError},
      {"empty_file", "", formatError},
      {"blank_file", " \n\t\r\n", formatError},
      {"json_trailing_text", R"({"name": "x"} {"name": "y"})", formatError},
      // Failed JSON, then a text-form block in the same file.
      {"json_trailing_text_then_block",
       "{\"name\": \"x\"}\npip :{\n    options \"--upgrade\"\n    install \"requests\"\n}\n", "",
       pipOnly({"--upgrade"}, {"requests"})},
      {"json_wrong_type_then_block",
       "{\"pip\": {\"options\": \"--upgrade\"}}\npip{\ninstall \"a\"\n}", "", pipOnly({}, {"a"})},
      // Text form
      {"text_classic",
       "name demo\npip :{\n  options \"--index-url\" \"https://h/simple\" \"--upgrade\"\n"
       "  install \"requests>=2\"\n  install \"Flask\"\n}\nentry main.py\n",
       "", pipOnly({"--index-url", "https://h/simple", "--upgrade"}, {"requests>=2", "Flask"})},
      {"text_no_colon", "pip{\ninstall \"a\"\n}", "", pipOnly({}, {"a"})},
      {"text_upper_case_with_blanks", "PIP :{\n   INSTALL   \"a\"   \n  Install \"b\"\n}", "",
       pipOnly({}, {"a", "b"})},
      {"text_colon_then_blank", "pip: {\ninstall \"a\"\n}", "", pipOnly({}, {"a"})},
      {"text_crlf", "pip :{\r\n  options \"--upgrade\" \"\"\r\n  install \"a\"\r\n}\r\n", "",
       pipOnly({"--upgrade", ""}, {"a"})},
      {"text_first_options_line_counts",
       "pip {\noptions \"--upgrade\"\noptions \"--no-cache\"\ninstall \"a\"\n}", "",
       pipOnly({"--upgrade"}, {"a"})},
      {"text_block_ends_at_first_brace", "pip {\ninstall \"a\"\ninstall \"b}\"\n}", "",
       pipOnly({}, {"a"})},
      {"text_install_needs_own_line", "pip {\n install \"a\" install \"b\"\n}", "", {}},
      {"text_word_boundary", "mypip {\ninstall \"a\"\n}", formatError},
      {"text_broken_utf8_inside_block", "pip {\ninstall \"caf\xFF\"\n}", "",
       pipOnly({}, {"caf\xEF\xBF\xBD"})},
      {"text_without_block", "pip install requests\n", formatError},
  };
  // In the text form the block runs to the first closing brace, quoted or not: with install "b}"
  // the block ends inside the quotes, and only "a" is kept. The first options line counts and a
  // second is ignored. Two installs on one line match nothing, yet the block was found, so the
  // result is an empty list and not an error. "mypip" does not open a block. A broken byte such as
  // FF is read as U+FFFD, bytes EF BF BD.
  return cases;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Refused files are checked by their message alone; for the others every field is compared by
// itself, so a failure names the one that differs.
TEST_P(ParseTest, ReadsOrRefuses) {
  const ParseCase& c = GetParam();
  auto got = parseProjectBuild(c.file);
  if (!c.error.empty()) {
    ASSERT_FALSE(got) << "parsed a file that must be refused";
    EXPECT_EQ(got.error().message(), c.error);
    // got holds no value here, so the comparisons below must not be reached.
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, c.want.Name);
  EXPECT_EQ(got->Version, c.want.Version);
  EXPECT_EQ(got->Entry, c.want.Entry);
  EXPECT_EQ(got->Parameters, c.want.Parameters);
  EXPECT_EQ(got->Python, c.want.Python);
  EXPECT_EQ(got->Pip.Options, c.want.Pip.Options);
  EXPECT_EQ(got->Pip.Install, c.want.Pip.Install);
}

// The generator names each test after its row, so a failure shows up as json_full and not as a
// number.
INSTANTIATE_TEST_SUITE_P(Forms, ParseTest, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A big block is read whole, every install line in order.
TEST(ParseProjectBuild, LargeTextBlockIsReadWhole) {
  std::string file = "pip :{\n";
  // Lines run from pkg0 to pkg19999. The count shows none was dropped, and the last name shows
  // that the reading reached the end.
  for (int i = 0; i < 20000; ++i) file += "  install \"pkg" + std::to_string(i) + "\"\n";
  file += "}\n";
  auto got = parseProjectBuild(file);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Pip.Install.size(), 20000u);
  EXPECT_EQ(got->Pip.Install.back(), "pkg19999");
}

// ---------------------------------------------------------------- cleanPipConfig

TEST(CleanPipConfig, TrimsDropsBlanksAndRepeats) {
  // Options are trimmed and blank ones dropped. Requirements repeat when they name the same
  // package, whatever the case, separator, extras or version: "requests>=1" and "requests[socks]
  // …" fall to the earlier "Requests==2.0", and "Zope_Interface" to "zope.interface". Six entries
  // become three, each in the spelling that came first.
  auto got = cleanPipConfig({" --upgrade ", "", "  ", "\t--timeout", "30\n"},
                            {"  Requests==2.0 ", "requests>=1", "zope.interface", "Zope_Interface",
                             "requests[socks] >= 2.0 ; python_version >= '3.8'", "My_Pkg==1.0"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->options, (Strings{"--upgrade", "--timeout", "30"}));
  EXPECT_EQ(got->requirements,
            (Strings{"Requests==2.0", "zope.interface", "My_Pkg==1.0"}));
}

struct RequirementCase {
  const char* name;
  std::string requirement;
  // False means the whole call fails, not that the entry is left out.
  bool valid;
};

class RequirementTest : public ::testing::TestWithParam<RequirementCase> {};

// Runs one requirement at a time with no options, so an error can come from nothing else.
TEST_P(RequirementTest, PatternAndControlCharacters) {
  const RequirementCase& c = GetParam();
  auto got = cleanPipConfig({}, {c.requirement});
  if (c.valid) {
    ASSERT_TRUE(got) << got.error().message();
    // An accepted entry must also be kept: success with an empty list would not do.
    ASSERT_EQ(got->requirements.size(), 1u);
    return;
  }
  ASSERT_FALSE(got) << "accepted " << c.requirement;
  // The message carries the trimmed text as it is.
  std::string trimmed = c.requirement;
  // Repeats the trimming to build the expected message. For "   " the first search finds nothing
  // and returns npos, so erase clears the text; the second then also gives npos, and npos + 1
  // wraps to 0, which erases nothing from an empty string. The message thus ends right after its
  // colon and blank.
  trimmed.erase(0, trimmed.find_first_not_of(" \t"));
  trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
  EXPECT_EQ(got.error().message(), "build.qv 中的 pip 依赖格式无效: " + trimmed);
}

// Accepted is a name with optional extras, at most one comparison and an optional marker; so
// "pkg>=1, <2", addresses, paths and options are refused. A blank requirement is refused too,
// unlike a blank option, which is dropped. The strings with a NUL need their length: "pkg ; a",
// the NUL and "b" make 7 + 1 + 1 = 9 characters, and a plain literal would end before the NUL and
// pass as valid.
INSTANTIATE_TEST_SUITE_P(
    Requirements, RequirementTest,
    ::testing::Values(
        RequirementCase{"plain", "requests", true},
        RequirementCase{"dotted", "zope.interface", true},
        RequirementCase{"extras_comparison_marker",
                        "requests[socks] >= 2.0 ; python_version >= '3.8'", true},
        RequirementCase{"triple_equals", "a===1.0", true},
        RequirementCase{"compatible", "a~=1.4", true},
        RequirementCase{"marker_only", "pkg ; sys_platform == 'linux'", true},
        RequirementCase{"direct_url", "pkg @ https://example.invalid/pkg.whl", false},
        RequirementCase{"direct_url_no_blanks", "pkg@https://example.invalid/pkg.whl", false},
        RequirementCase{"two_comparisons", "pkg>=1, <2", false},
        RequirementCase{"editable", "-e .", false},
        RequirementCase{"option_as_requirement", "--index-url=http://evil.invalid/simple", false},
        RequirementCase{"relative_path", "../pkg", false},
        RequirementCase{"blank", "   ", false},
        RequirementCase{"empty", "", false},
        RequirementCase{"comparison_without_version", "pkg==", false},
        RequirementCase{"open_extras", "pkg[extra", false},
        RequirementCase{"line_feed", "pkg\n--index-url http://evil.invalid", false},
        // The marker part of the pattern would take these: the check must not.
        RequirementCase{"carriage_return_in_marker", "pkg ; python_version\r>= '3'", false},
        RequirementCase{"nul_in_marker", std::string("pkg ; a\0b", 9), false},
        RequirementCase{"nul_in_version", std::string("pkg==1\0", 7), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanPipConfig, OptionsWithLineBreaksOrNulAreRefusedFirst) {
  // The length 10 counts 4 characters, the NUL and 5 more; without it the option would be just
  // "--up".
  for (const std::string& option :
       {std::string("--index-url\nhttp://evil"), std::string("--upgrade\r--pre"),
        std::string("--up\0grade", 10)}) {
    // "-e ." would be refused as well, with another message. Getting the message about options
    // proves that they are checked before the requirements.
    auto got = cleanPipConfig({"--upgrade", option}, {"-e ."});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "build.qv 的 pip options 包含非法字符");
  }
}

// The key is the name cut at the first blank, bracket, semicolon, @ or comparison sign, in lower
// case, with dots and underscores turned into dashes. "My_Pkg==1.0" is cut to "My_Pkg" and becomes
// "my-pkg". Blanks in front are removed first, or "  Foo" would be cut to nothing.
TEST(RequirementKey, Examples) {
  struct Case {
    std::string requirement, key;
  };
  for (const Case& c : std::vector<Case>{
           {"Requests[security] >= 2.0", "requests"},
           {"zope.interface", "zope-interface"},
           {"My_Pkg==1.0", "my-pkg"},
           {"  Foo ; python_version > '3'", "foo"},
           {"name@https://x.invalid/a.whl", "name"},
           {"a~=1", "a"},
           {"x!=1", "x"},
           {"pkg\t>=1", "pkg\t"},  // a tab does not cut
           {"", ""},
       })
    EXPECT_EQ(requirementKey(c.requirement), c.key) << c.requirement;
}

// ---------------------------------------------------------------- parseUVInstallOptions

struct OptionsCase {
  const char* name;
  Strings options;
  // What is passed on to uv, in the order of the options; a timeout is not among them.
  Strings arguments;
  // Kept as text, and empty when no timeout was given.
  std::string timeout;
  std::string error;  // empty: success
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

// A refusal gives one error for the whole list: arguments collected before the bad option are not
// returned.
TEST_P(OptionsTest, Translates) {
  const OptionsCase& c = GetParam();
  auto got = parseUVInstallOptions(c.options);
  if (!c.error.empty()) {
    ASSERT_FALSE(got) << "accepted hostile options";
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->arguments, c.arguments);
  EXPECT_EQ(got->timeout, c.timeout);
}

// The common end of the messages about values; the option's name goes in front, so the tables
// still check which option was blamed.
const std::string illegal = " 的参数包含非法字符";

// Options are read one by one, and those with a value take the next entry, trimmed. In
// all_in_order, --trusted-host becomes --allow-insecure-host and "--timeout 30" leaves the
// arguments for the timeout field. "--index-url=…" is refused because name and value must be
// separate entries. A value that starts with a dash is refused, so a forgotten value cannot
// swallow the next option. Timeouts run from 1 to 86400 inclusive; the 23-digit one must fail as
// out of range and not overflow into a valid number.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionsTest,
    ::testing::Values(
        OptionsCase{"none", {}, {}, "", ""},
        OptionsCase{"index_url", {"--index-url", " https://h.invalid/simple "},
                    {"--index-url", "https://h.invalid/simple"}, "", ""},
        OptionsCase{"all_in_order",
                    {"--upgrade", "--extra-index-url", "https://x.invalid/simple", "--no-cache",
                     "--find-links", "./wheels", "--trusted-host", "h.invalid", "--timeout", "30"},
                    {"--upgrade", "--extra-index-url", "https://x.invalid/simple", "--no-cache",
                     "--find-links", "./wheels", "--allow-insecure-host", "h.invalid"},
                    "30", ""},
        OptionsCase{"timeout_upper_bound", {"--timeout", "86400"}, {}, "86400", ""},
        OptionsCase{"later_timeout_wins", {"--timeout", "5", "--timeout", " 7 "}, {}, "7", ""},
        OptionsCase{"equals_form", {"--index-url=https://h.invalid/simple"}, {}, "",
                    "暂不支持 build.qv 中的 pip 选项: --index-url=https://h.invalid/simple"},
        OptionsCase{"unknown_short", {"-U"}, {}, "", "暂不支持 build.qv 中的 pip 选项: -U"},
        OptionsCase{"unknown_after_good", {"--upgrade", "--pre"}, {}, "",
                    "暂不支持 build.qv 中的 pip 选项: --pre"},
        OptionsCase{"value_is_not_an_option_name",
                    {"--index-url", "https://h.invalid/simple", "https://other.invalid"}, {}, "",
                    "暂不支持 build.qv 中的 pip 选项: https://other.invalid"},
        OptionsCase{"missing_value_at_end", {"--upgrade", "--index-url"}, {}, "",
                    "pip 选项 --index-url 缺少参数"},
        OptionsCase{"blank_value", {"--find-links", "  "}, {}, "", "pip 选项 --find-links 缺少参数"},
        OptionsCase{"timeout_zero", {"--timeout", "0"}, {}, "",
                    "pip --timeout 必须是 1 到 86400 之间的整数"},
        OptionsCase{"timeout_over", {"--timeout", "86401"}, {}, "",
                    "pip --timeout 必须是 1 到 86400 之间的整数"},
        OptionsCase{"timeout_fraction", {"--timeout", "1.5"}, {}, "",
                    "pip --timeout 必须是 1 到 86400 之间的整数"},
        OptionsCase{"timeout_huge", {"--timeout", "99999999999999999999999"}, {}, "",
                    "pip --timeout 必须是 1 到 86400 之间的整数"},
        OptionsCase{"percent_in_url", {"--index-url", "https://h.invalid/%41"}, {}, "",
                    "pip 选项 --index-url" + illegal},
        OptionsCase{"bang_in_url", {"--extra-index-url", "https://h.invalid/!x"}, {}, "",
                    "pip 选项 --extra-index-url" + illegal},
        OptionsCase{"shell_characters", {"--find-links", "a&calc"}, {}, "",
                    "pip 选项 --find-links" + illegal},
        OptionsCase{"pipe", {"--trusted-host", "h|x"}, {}, "", "pip 选项 --trusted-host" + illegal},
        OptionsCase{"caret_and_angle", {"--find-links", "a^b<c"}, {}, "",
                    "pip 选项 --find-links" + illegal},
        OptionsCase{"line_feed_in_value", {"--index-url", "https://h.invalid/\n--pre"}, {}, "",
                    "pip 选项 --index-url" + illegal},
        OptionsCase{"nul_in_value", {"--index-url", std::string("https://h\0x", 11)}, {}, "",
                    "pip 选项 --index-url" + illegal},
        // A value that an installer would read as an option of its own.
        OptionsCase{"value_is_an_option", {"--find-links", "--upgrade"}, {}, "",
                    "pip 选项 --find-links" + illegal},
        OptionsCase{"value_starts_with_dash", {"--index-url", "-https://h.invalid"}, {}, "",
                    "pip 选项 --index-url" + illegal}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- encodeProjectBuild

TEST(EncodeProjectBuild, FourSpacesEscapesAndClosingNewline) {
  const std::string want =
      "{\n"
      "    \"name\": \"demo\",\n"
      "    \"version\": \"1.0.0\",\n"
      "    \"entry\": \"__init__.py\",\n"
      "    \"parameters\": [\n"
      "        \"-m\",\n"
      "        \"PyInstaller\"\n"
      "    ],\n"
      "    \"python\": {\n"
      "        \"version\": \"3.13\",\n"
      "        \"requires\": \"\\u003e=3.13,\\u003c3.14\"\n"
      "    },\n"
      "    \"pip\": {\n"
      "        \"options\": [\n"
      "            \"--timeout\",\n"
      "            \"1000\"\n"
      "        ],\n"
      "        \"install\": [\n"
      "            \"quorvix\",\n"
      "            \"pymysql\"\n"
      "        ]\n"
      "    }\n"
      "}\n";
  EXPECT_EQ(qv::encodeProjectBuild(fullConfig()), want);
}

TEST(EncodeProjectBuild, EmptyListsAreWrittenAsLists) {
  // An empty list is written as [] on its own line's end, not as null and not left out, so a
  // reader finds every key even in a config with nothing set.
  const std::string want =
      "{\n"
      "    \"name\": \"\",\n"
      "    \"version\": \"\",\n"
      "    \"entry\": \"\",\n"
      "    \"parameters\": [],\n"
      "    \"python\": {\n"
      "        \"version\": \"\",\n"
      "        \"requires\": \"\"\n"
      "    },\n"
      "    \"pip\": {\n"
      "        \"options\": [],\n"
      "        \"install\": []\n"
      "    }\n"
      "}\n";
  EXPECT_EQ(qv::encodeProjectBuild(projectBuildConfig{}), want);
}

TEST(EncodeProjectBuild, RoundTripsAwkwardText) {
  projectBuildConfig c = fullConfig();
  // Quotes, a line feed and a backslash test the escaping. The name also contains something like a
  // text-form pip block: if the JSON reading failed, the fallback could pick that up, and the
  // final comparison would show it.
  c.Name = "工程 \"a\" & <b>\n\\ pip :{ install \"x\" }";
  c.Pip.Install = {"a ; python_version >= '3.8'", "b&c"};
  std::string text = qv::encodeProjectBuild(c);
  // These three characters must appear only as escapes, although the name and both requirements
  // contain them.
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('>'), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  auto back = parseProjectBuild(text);
  ASSERT_TRUE(back) << back.error().message();
  // Compares the whole config, so a field lost on the way out or back in is noticed.
  EXPECT_EQ(*back, c);
}

}  // namespace
