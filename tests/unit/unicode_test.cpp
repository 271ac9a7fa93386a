#include "records/unicode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qor {
namespace {

TEST(ToUpperFull, MapsLikeTheCharacterData) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc-123 xyz", "ABC-123 XYZ"},
      {"\u00df", "SS"},                                          // sharp s
      {"stra\u00dfe", "STRASSE"},                                //
      {"\ufb01", "FI"},                                          // fi ligature
      {"\u0149", "\u02bcN"},                                     // n preceded by apostrophe
      {"\u00e9\u00ff", "\u00c9\u0178"},                          // é, ÿ
      {"\u00b5", "\u039c"},                                      // micro sign to capital mu
      {"\u0101\u0100\u0138", "\u0100\u0100\u0138"},              // ā, Ā, kra (no capital)
      {"\u01c6\u01c5", "\u01c4\u01c4"},                          // dž and its title case
      {"\u03b1\u03b2\u03b3\u03c2", "\u0391\u0392\u0393\u03a3"},  // final sigma
      {"\u03ac", "\u0386"},                                      // alpha with tonos
      {"\u0390", "\u0399\u0308\u0301"},                          // iota with dialytika and tonos
      {"\u1fb3", "\u0391\u0399"},                                // alpha with ypogegrammeni
      {"\u0131i", "II"},                               // dotless i and i, without a language
      {"\u0130", "\u0130"},                            // capital I with dot stays
      {"\u0436", "\u0416"},                            // Cyrillic zhe
      {"\u0587", "\u0535\u0552"},                      // Armenian ech-yiwn ligature
      {"\U00010428", "\U00010400"},                    // Deseret, four bytes
      {"\u6f22\u5b57 \uff41", "\u6f22\u5b57 \uff21"},  // ideographs stay; full-width a
  };
  for (const auto& [text, upper] : cases) EXPECT_EQ(to_upper_full(text), upper) << text;
}

TEST(ToUpperFull, KeepsBytesThatAreNotUtf8) {
  EXPECT_EQ(to_upper_full("a\xff"
                          "b"),
            "A\xff"
            "B");
  EXPECT_EQ(to_upper_full("\xc0\xaf"
                          "a"),
            "\xc0\xaf"
            "A");                                            // overlong slash
  EXPECT_EQ(to_upper_full("\xed\xa0\x80"), "\xed\xa0\x80");  // surrogate
  EXPECT_EQ(to_upper_full("x\xc3"), "X\xc3");                // cut sequence
}

TEST(IsAlphabeticOrNumber, KeepsLettersAndNumbersAboveAscii) {
  for (const char32_t c : {
           U'\u00e9',      // accented letter
           U'\u00aa',      // feminine ordinal, a letter
           U'\u6f22',      // CJK ideograph
           U'\U00020000',  // ideograph of extension B
           U'\uac00',      // Hangul syllable
           U'\u0345',      // combining ypogegrammeni, Alphabetic
           U'\uff12',      // full-width digit (Nd)
           U'\u0663',      // Arabic-Indic digit (Nd)
           U'\u00b2',      // superscript two (No)
           U'\u00bd',      // vulgar fraction (No)
           U'\u216b',      // Roman numeral twelve (Nl)
       }) {
    EXPECT_TRUE(is_alphabetic_or_number(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {
           U'A',
           U'z',
           U'7',       // ASCII is decided by its own rule
           U'\u0080',  // control
           U'\u00a0',  // no-break space
           U'\u00b7',  // middle dot
           U'\u00bf',  // inverted question mark
           U'\u0300',  // combining grave, not Alphabetic
           U'\u20ac',  // euro sign
           U'\u3000',  // ideographic space
           U'\ue000',  // private use
           U'\U0010ffff',
       }) {
    EXPECT_FALSE(is_alphabetic_or_number(c)) << static_cast<unsigned>(c);
  }
}

TEST(NextUtf8, DecodesOneCharacter) {
  struct Case {
    std::string text;
    std::size_t pos;
    char32_t code;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"x\u00e9", 1, U'\u00e9', 2},
      {"\u20ac", 0, U'\u20ac', 3},
      {"\U0010ffff", 0, U'\U0010ffff', 4},
      {"\xc3", 0, 0, 0},              // cut
      {"\xe0\x9f\xbf", 0, 0, 0},      // overlong
      {"\xf4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
      {"\xbf", 0, 0, 0},              // continuation byte first
  };
  for (const Case& c : cases) {
    const Utf8Char got = next_utf8(c.text, c.pos);
    EXPECT_EQ(got.length, c.length) << c.text;
    if (c.length != 0) {
      EXPECT_EQ(got.code, c.code) << c.text;
    }
  }
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD, as Unicode recommends.
TEST(Utf8Lossy, ReplacesEachIllFormedSubpart) {
  const std::string R = "\uFFFD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \u00e9\u20ac\U0010ffff", "plain \u00e9\u20ac\U0010ffff"},
      {"a\xff"
       "b",
       "a" + R + "b"},
      {"\xe2\x82", R},                      // cut three-byte sequence: one subpart
      {"\xe2\x82x", R + "x"},               // spoiled by an ASCII byte, which stays
      {"\xf0\x9f\x98", R},                  // cut four-byte sequence
      {"\xc0\xaf", R + R},                  // overlong lead: no sequence starts there
      {"\xe0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},          // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\xbf", R + R},                  // lone continuation bytes
      {"\xc3\xa9\xc3", "\u00e9" + R},       // cut at the end
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << bytes;
}

TEST(IsUtf8, RefusesInvalidSequences) {
  for (const char* valid : {"", "abc", "\u00e9", "\u20ac", "\U0001d11e", "\U0010ffff"}) {
    EXPECT_TRUE(is_utf8(valid)) << valid;
  }
  for (const char* invalid : {"\x80", "a\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                              "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xe2\x82x"}) {
    EXPECT_FALSE(is_utf8(invalid)) << invalid;
  }
}

// Pieces fed one after the other: the piece whose byte can never become valid, or nothing, and
// whether the whole is valid as it stands at the end.
TEST(Utf8Check, FailsAtTheFirstByteThatCanNeverBeValid) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::size_t> fails_at;
    bool complete;
  };
  const Row rows[] = {
      {"nothing", {}, {}, true},
      {"ascii", {"plain text, longer than eight bytes", "!"}, {}, true},
      {"each length at its lowest and highest",
       {"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
       {},
       true},
      {"beside the surrogates", {"\xed\x9f\xbf\xee\x80\x80"}, {}, true},
      {"two bytes split", {"a\xc3", "\xa9z"}, {}, true},
      {"four bytes in four pieces", {"\xf0", "\x9f", "\x98", "\x80"}, {}, true},
      {"split after the second byte", {"\xe2\x82", "\xac"}, {}, true},
      {"empty pieces between", {"\xe2", "", "\x82", "", "\xac"}, {}, true},
      {"open at the end", {"\xe2\x82"}, {}, false},
      {"lead byte alone at the end", {"abc", "\xf0"}, {}, false},
      {"C0", {"ok", "\xc0"}, 1, false},
      {"C1", {"\xc1"}, 0, false},
      {"F5", {"\xf5"}, 0, false},
      {"F8", {"\xf8"}, 0, false},
      {"FF", {"\xff"}, 0, false},
      {"lone continuation", {"a", "\x80"}, 1, false},
      {"continuation after a whole sequence", {"\xc3\xa9", "\xa9"}, 1, false},
      {"bad continuation", {"\xc3", "("}, 1, false},
      {"bad third byte", {"\xe2\x82", "x"}, 1, false},
      {"bad fourth byte", {"\xf0\x9f\x98", "\xc0"}, 1, false},
      {"E0 then 80 (overlong)", {"\xe0", "\x80"}, 1, false},
      {"E0 then 9F (overlong)", {"\xe0", "\x9f"}, 1, false},
      {"ED then A0 (surrogate)", {"\xed", "\xa0"}, 1, false},
      {"ED then BF (surrogate)", {"\xed", "\xbf"}, 1, false},
      {"F0 then 80 (overlong)", {"\xf0", "\x80"}, 1, false},
      {"F0 then 8F (overlong)", {"\xf0", "\x8f"}, 1, false},
      {"F4 then 90 (above U+10FFFF)", {"\xf4", "\x90"}, 1, false},
      {"F4 then BF (above U+10FFFF)", {"\xf4", "\xbf"}, 1, false},
      {"a lead byte where a continuation is due", {"\xe2", "\xe2\x82\xac"}, 1, false},
      {"stays failed", {"\xff", "a", "\xc3\xa9"}, 0, false},
  };
  for (const Row& row : rows) {
    Utf8Check check;
    std::optional<std::size_t> failed;
    for (std::size_t i = 0; i < row.pieces.size(); ++i) {
      const bool took = check.add(row.pieces[i]);
      if (!failed && !took) failed = i;
      // Once failed, every later piece fails too.
      if (failed) {
        EXPECT_FALSE(took) << row.name << ", piece " << i;
      }
    }
    EXPECT_EQ(failed, row.fails_at) << row.name;
    EXPECT_EQ(check.complete(), row.complete) << row.name;
  }
}

// The bytes whose neighbourhoods decide UTF-8, so that every short string of them can be tried.
constexpr unsigned char EDGE_BYTES[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                        0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                        0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};

// Whole-text validity by the decoder, a formulation apart from the check's.
bool decodes(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = next_utf8(bytes, pos).length;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// Whether up to three more continuation bytes make the text valid. Each range that a
// continuation may fall in holds one of these.
bool can_become_valid(std::string& text, int more = 3) {
  constexpr unsigned char continuations[] = {0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf};
  if (decodes(text)) return true;
  if (more == 0) return false;
  for (unsigned char c : continuations) {
    text.push_back(static_cast<char>(c));
    const bool valid = can_become_valid(text, more - 1);
    text.pop_back();
    if (valid) return true;
  }
  return false;
}

TEST(Utf8Check, AgreesWithTheDecoderOnEveryShortText) {
  // Mismatches are gathered, not asserted one by one: there are millions of cases.
  std::vector<std::string> wrong;
  auto agree = [&](bool got, bool want, std::string_view text, const char* what) {
    if (got != want && wrong.size() < 10) {
      wrong.push_back(std::string(what) + " " + ::testing::PrintToString(std::string(text)));
    }
  };
  // Every string of one to three edge bytes, fed byte by byte: the check goes on exactly as long
  // as the bytes so far can still become valid. Each shorter prefix had its turn before.
  std::vector<std::string> texts{""};
  for (int length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts) {
      for (unsigned char c : EDGE_BYTES) longer.push_back(text + static_cast<char>(c));
    }
    for (auto& text : longer) {
      const std::string_view bytes = text;
      Utf8Check check;
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) (void)check.add(bytes.substr(i, 1));
      const bool took = check.add(bytes.substr(bytes.size() - 1));
      const bool complete = check.complete();
      agree(complete, decodes(text), text, "complete");
      agree(took, can_become_valid(text), text, "goes on");
    }
    texts = std::move(longer);
  }
  // Every two-byte string, and four edge bytes split at every point, judge as the whole does.
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const std::string text{static_cast<char>(first), static_cast<char>(second)};
      agree(is_utf8(text), decodes(text), text, "whole");
    }
  }
  for (const auto& three : texts) {
    for (unsigned char c : EDGE_BYTES) {
      const std::string text = three + static_cast<char>(c);
      const std::string_view bytes = text;
      const bool valid = decodes(text);
      for (std::size_t split = 0; split <= bytes.size(); ++split) {
        Utf8Check check;
        const bool took = check.add(bytes.substr(0, split)) && check.add(bytes.substr(split));
        agree(took && check.complete(), valid, text, "split");
      }
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace
}  // namespace qor
