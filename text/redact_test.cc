#include "text/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::text {
namespace {

constexpr char kToken[] = "123456:AAH-x";

// Every byte of `s` as "%XX" with upper- or lower-case hex.
std::string EncodeAll(std::string_view s, bool lower) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = lower ? kLower : kUpper;
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Redacted(std::string_view text, std::string_view secret) {
  Redactor redactor;
  redactor.Add(secret, "<token>");
  return redactor.Redact(text);
}

TEST(RedactorTest, EverySpellingOfTheSecret) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"raw", "GET /bot123456:AAH-x/getMe", "GET /bot<token>/getMe"},
      {"colon upper hex", "GET /bot123456%3AAAH-x/getMe",
       "GET /bot<token>/getMe"},
      {"colon lower hex", "GET /bot123456%3aAAH-x/getMe",
       "GET /bot<token>/getMe"},
      {"every byte, upper hex", "<" + EncodeAll(kToken, false) + ">",
       "<<token>>"},
      {"every byte, lower hex", "'" + EncodeAll(kToken, true) + "'",
       "'<token>'"},
      {"mixed", "a %31%32%33456%3aAA%48%2dx b", "a <token> b"},
      {"at both edges", std::string(kToken) + " mid " + kToken,
       "<token> mid <token>"},
      {"the whole text", kToken, "<token>"},
      {"side by side", std::string(kToken) + "%31%32%33456:AAH-x",
       "<token><token>"},
      // Overlapping partial starts: the text runs "123456:" twice before
      // the rest, and a started escape fails before the real one.
      {"partial start, then the token", "123456:123456:AAH-x",
       "123456:<token>"},
      {"an escape's digits spell the first byte", "%3123456%3AAAH-x",
       "<token>"},
      {"a stray %, then the token", "%%3123456:AAH-x", "%<token>"},
      {"escape of the wrong byte", "123456%3BAAH-x", "123456%3BAAH-x"},
      {"near miss: one byte short", "123456:AAH-", "123456:AAH-"},
      {"near miss: one byte off", "123456:AAH_x", "123456:AAH_x"},
      {"near miss: an escape cut short", "123456%3", "123456%3"},
      {"no secret here", "nothing to hide", "nothing to hide"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Redacted(c.text, kToken), c.want) << c.name;
  }
}

// Two spellings that overlap (a secret that repeats itself) are replaced
// as one, so that no part of either is left.
TEST(RedactorTest, OverlappingSpellingsGoTogether) {
  EXPECT_EQ(Redacted("xabababy", "abab"), "x<token>y");
  EXPECT_EQ(Redacted("x%61bab%61by", "abab"), "x<token>y");
  EXPECT_EQ(Redacted("aaaa", "aa"), "<token>");
}

// A secret that holds a byte of the marker's edges, or that the marker
// holds, is removed instead, until no removal joins a new spelling.
TEST(RedactorTest, UnsafeMarkerIsNotUsed) {
  struct Case {
    std::string text;
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {"a tok b", "tok", "a  b"},
      {"n>xx", "n>x", "x"},
      {"xx>y>y", "x>y", ""},
      {"<a<<a<<aa", "<a", "<"},
  };
  for (const Case& c : cases) {
    const std::string got = Redacted(c.text, c.secret);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(Redacted(got, c.secret), got) << c.text;
  }
}

TEST(RedactorTest, SeveralSecretsWithMarkersOfTheirOwn) {
  Redactor redactor;
  redactor.Add(kToken, "<token>");
  redactor.Add("s3cr3t", "<password>");
  redactor.Add("s3cr3t", "<other>");  // added once
  redactor.Add("", "<empty>");        // ignored
  EXPECT_EQ(redactor.Redact("u:s3cr%33t@h 123456%3AAAH-x"),
            "u:<password>@h <token>");
  EXPECT_TRUE(Redactor().empty());
  EXPECT_EQ(Redactor().Redact("as it is"), "as it is");
}

// A long body full of near misses is read once; the result is checked, not
// timed (bench/ measures the time).
TEST(RedactorTest, LongBodyOfNearMisses) {
  std::string body;
  while (body.size() < 200000) body += "123456%3AAAH-";
  body += kToken;
  const std::string got = Redacted(body, kToken);
  EXPECT_EQ(got.size(), body.size() - std::string(kToken).size() + 7);
  EXPECT_TRUE(got.ends_with("-<token>"));
}

}  // namespace
}  // namespace tarnwick::text
