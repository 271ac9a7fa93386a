#include "records/unicode.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qor
