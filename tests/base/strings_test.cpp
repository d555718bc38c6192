// The UTF-8 rules that settings limits, JSON parsing and output repair all share.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace {

// U+FFFD in its three UTF-8 bytes. The expected strings below hold one of these for each byte that
// cannot be decoded, not one for each broken sequence.
const std::string kBad = "\xEF\xBF\xBD";

// Each row ties three functions together: the count is that of the repaired text, so a rejected
// byte counts as one. "a" followed by the cut-off E6 B1 repairs to "a" and two replacements, which
// makes 3.
TEST(UTF8, RepairAndCountAgreeOnEveryBoundary) {
  struct Case {
    const char* what;
    std::string in;
    std::string repaired;
    size_t codePoints;
  };
  const Case cases[] = {
      {"empty", "", "", 0},
      {"ASCII", "abc", "abc", 3},
      {"two Han characters", "\xE6\xB1\x89\xE5\xAD\x97", "\xE6\xB1\x89\xE5\xAD\x97", 2},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
      {"U+10FFFF is the last", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad, 4},
      {"U+0800 is the first three-byte form", "\xE0\xA0\x80", "\xE0\xA0\x80", 1},
      {"overlong two-byte slash", "\xC0\xAF", kBad + kBad, 2},
      {"overlong three-byte slash", "\xE0\x80\xAF", kBad + kBad + kBad, 3},
      {"U+D7FF is just below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", 1},
      {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad, 3},
      {"cut off at the end", "a\xE6\xB1", "a" + kBad + kBad, 3},
      {"lead byte before ASCII", "\xC3(", kBad + "(", 2},
      {"lone continuation byte", "\x80", kBad, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qv::toValidUTF8(c.in), c.repaired);
    // Validity needs no column of its own: input is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(qv::isValidUTF8(c.in), c.repaired == c.in);
    EXPECT_EQ(qv::countCodePoints(c.in), c.codePoints);
  }
}

// Unlike repair, lower-casing passes broken bytes through as they are and still lowers the letters
// around them.
TEST(UTF8, LowerCasingTakesEveryScriptAndKeepsWhatIsNoCharacter) {
  struct Case {
    const char* what;
    std::string in;
    std::string lowered;
  };
  // Some literals are split because a hex escape takes every hex digit after it: without the
  // break, the "c" of "cole" would join \x89.
  const Case cases[] = {
      {"ASCII", "My App-2", "my app-2"},
      {"Latin letters with marks", "\xC3\x84PFEL \xC3\x89" "cole", "\xC3\xA4pfel \xC3\xA9" "cole"},
      {"sharp s has no upper form to undo", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
      {"Greek", "\xCE\xA9\xCE\x9C\xCE\x95\xCE\x93\xCE\x91", "\xCF\x89\xCE\xBC\xCE\xB5\xCE\xB3\xCE\xB1"},
      {"Cyrillic", "\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
      {"Han characters have no case", "\xE5\xB7\xA5\xE5\x85\xB7", "\xE5\xB7\xA5\xE5\x85\xB7"},
      {"a four-byte letter", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"broken bytes stay", "A\xC3(\x80Z", "a\xC3(\x80z"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qv::lowerUTF8(c.in), c.lowered);
  }
}

// A cut inside a character moves back to its lead byte: in "a" plus a four-byte emoji, offset 4
// becomes 1. Continuation bytes with no lead byte to return to leave the cut at n.
TEST(UTF8, CutsNeverSplitACharacter) {
  struct Case {
    const char* what;
    std::string text;
    // Both are byte offsets, and in these rows n is always less than the text's size.
    size_t n, cut;
  } cases[] = {
      {"ASCII", "abcdef", 3, 3},
      {"at a character's start", "ab\u4e2d", 2, 2},
      {"inside a three-byte character", "ab\u4e2d", 3, 2},
      {"inside a four-byte character", "a\U0001F600", 4, 1},
      {"inside a two-byte character", "a\u00e9", 2, 1},
      {"continuation bytes without a start", "a\x80\x80\x80\x80", 4, 4},
      {"after an ASCII byte", "ab\x80\x80", 3, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::utf8CutBefore(c.text, c.n), c.cut) << c.what;
}

}  // namespace
