// Randomized checks of the reader: generated texts survive a write and a
// read, and random or mutated bodies either fail with a well-formed
// description or read into a record whose every part is in the body.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/json.hpp"

namespace {

using models::ContactResponse;
using models::NoteResponse;

// Checks that `description` ends with " at line L column C" naming a place
// inside `body` or just past its end.
void expect_well_placed(std::string_view body, const std::string& description) {
  // Searched from the end, because a description can quote text from the body, and that text could
  // itself contain " at line ".
  const auto at = description.rfind(" at line ");
  ASSERT_NE(at, std::string::npos) << description;
  // Something must stand before the position: a description that is only a place fails.
  ASSERT_GT(at, 0u) << description;
  unsigned long line = 0;
  unsigned long column = 0;
  char rest = 0;
  // The trailing %c matches only if anything follows the column number, which would make the count
  // 3. Exactly 2 therefore means that the column ends the description.
  ASSERT_EQ(
      std::sscanf(description.c_str() + at, " at line %lu column %lu%c", &line, &column, &rest), 2)
      << description;
  std::vector<std::size_t> line_lengths = {0};
  for (char c : body) {
    if (c == '\n') {
      line_lengths.push_back(0);
    } else {
      ++line_lengths.back();
    }
  }
  ASSERT_GE(line, 1u) << description;
  ASSERT_LE(line, line_lengths.size()) << description;
  EXPECT_GE(column, 1u) << description;
  EXPECT_LE(column, line_lengths[line - 1] + 1) << description << " in " << body;
}

// A record read from `body` is whole: every required key and every text is
// in the body. Only meaningful for bodies without escapes.
void expect_whole(std::string_view body, const NoteResponse& note) {
  // The keys expires_at and max_views are not listed, since a note reads without them.
  for (const char* key : {"id", "encrypted_content", "salt", "nonce", "content_type", "created_at",
                          "view_count", "image_token", "image_token_expires", "deletable"}) {
    EXPECT_NE(body.find('"' + std::string(key) + '"'), std::string_view::npos)
        << key << " in " << body;
  }
  for (const std::string* text :
       {&note.id, &note.encrypted_content, &note.salt, &note.nonce, &note.image_token}) {
    // The quotes around the text make it match a whole string of the body, not a piece of a longer
    // one; an empty text needs a "" somewhere.
    EXPECT_NE(body.find('"' + *text + '"'), std::string_view::npos) << *text << " in " << body;
  }
}

// Reads the body twice and wants the same outcome both times, so a result that depends on leftover
// state shows up. A failure then has its position checked, and a note its contents.
template <typename Record>
void check_body(std::string_view body) {
  auto first = models::from_json<Record>(body);
  auto second = models::from_json<Record>(body);
  // Has to stop the test on a mismatch, since the std::get calls below throw if the second result
  // holds the other alternative.
  ASSERT_EQ(first.index(), second.index()) << body;
  if (const auto* error = std::get_if<models::ReadError>(&first)) {
    EXPECT_EQ(error->description, std::get<models::ReadError>(second).description);
    expect_well_placed(body, error->description);
    return;
  }
  EXPECT_EQ(std::get<Record>(first), std::get<Record>(second)) << body;
  if constexpr (std::is_same_v<Record, NoteResponse>) {
    // One backslash anywhere skips the check, because a text written with escapes differs from its
    // spelling in the body.
    if (body.find('\\') == std::string_view::npos) {
      expect_whole(body, std::get<NoteResponse>(first));
    }
  }
}

constexpr std::string_view VALID_NOTE =
    R"({"id":"abc","encrypted_content":"Y2lwaGVy","salt":"c2FsdA==","nonce":"bm9uY2U=",)"
    R"("content_type":"markdown","created_at":1700000000,"expires_at":null,"view_count":0,)"
    R"("max_views":3,"image_token":"img","image_token_expires":1700003600,"deletable":true,)"
    R"("extra":[1,{"a":"b"},-2.5e3,false]})";

// Characters that make mutations interesting, besides random bytes.
constexpr std::string_view ALPHABET = "{}[]:,\"\\ \n\t0123456789-+.eEtrufalsn/u\x7f\x01";

TEST(ModelsRandom, WrittenTextsReadBack) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20240601);
  const std::array<std::string_view, 4> wide = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                "\xEF\xBF\xBF"};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      if (random() % 8 == 0) {
        text += wide[random() % wide.size()];
      } else {
        // Staying below 0x80 keeps the text valid UTF-8 while still giving quotes, backslashes and
        // control characters, NUL included, which the writer has to escape.
        text += static_cast<char>(random() % 0x80);
      }
    }
    std::string body = "{\"message\":";
    models::append_json_string(body, text);
    body += "}";
    auto result = models::from_json<ContactResponse>(body);
    ASSERT_TRUE(std::holds_alternative<ContactResponse>(result)) << body;
    EXPECT_EQ(std::get<ContactResponse>(result).message, text);
  }
}

TEST(ModelsRandom, MutatedBodiesFailCleanlyOrReadWhole) {
  std::mt19937 random(7);
  const auto pick = [&]() -> char {
    return random() % 4 == 0 ? static_cast<char>(random() % 256)
                             : ALPHABET[random() % ALPHABET.size()];
  };
  int read = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string body(VALID_NOTE);
    const int mutations = 1 + static_cast<int>(random() % 3);
    // The emptiness check guards the modulo below: a body cut to nothing would make it a division
    // by zero.
    for (int m = 0; m < mutations && !body.empty(); ++m) {
      const std::size_t i = random() % body.size();
      switch (random() % 5) {
        case 0:
          body.erase(i, 1);
          break;
        case 1:
          body.insert(i, 1, pick());
          break;
        case 2:
          body[i] = pick();
          break;
        case 3: {
          const std::size_t j = random() % body.size();
          // Copies at most 12 bytes from the stretch between the two places and inserts them at i.
          // With i = 20 and j = 5, bytes 5 to 16 are repeated at 20; with i equal to j nothing is
          // inserted.
          const std::size_t from = std::min(i, j);
          body.insert(i, body.substr(from, std::min<std::size_t>(12, std::max(i, j) - from)));
          break;
        }
        default:
          // Cuts the body off at i; 0 leaves it empty and ends the mutations.
          body.resize(i);
          break;
      }
    }
    check_body<NoteResponse>(body);
    if (std::holds_alternative<NoteResponse>(models::from_json<NoteResponse>(body))) {
      ++read;
    }
  }
  // Some mutations (inside the unknown key's value, white space) leave a valid body.
  EXPECT_GT(read, 0);
}

TEST(ModelsRandom, RandomBodiesFailCleanly) {
  std::mt19937 random(99);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string body;
    const int length = static_cast<int>(random() % 48);
    for (int i = 0; i < length; ++i) {
      body += random() % 5 == 0 ? static_cast<char>(random() % 256)
                                : ALPHABET[random() % ALPHABET.size()];
    }
    // Half of the bodies get a proper start, so that the random part is met as a value and not
    // refused at the first byte.
    if (random() % 2 == 0) {
      body.insert(0, "{\"message\":");
    }
    check_body<ContactResponse>(body);
    check_body<NoteResponse>(body);
  }
}

// The object closes only with the last byte of VALID_NOTE, so each shorter piece, the empty one
// included, is incomplete. The full text is read at the end to show that the failures come from
// the cutting.
TEST(ModelsRandom, EveryStrictPrefixOfABodyFails) {
  for (std::size_t length = 0; length < VALID_NOTE.size(); ++length) {
    const std::string_view prefix = VALID_NOTE.substr(0, length);
    auto result = models::from_json<NoteResponse>(prefix);
    ASSERT_TRUE(std::holds_alternative<models::ReadError>(result)) << prefix;
    expect_well_placed(prefix, std::get<models::ReadError>(result).description);
  }
  EXPECT_TRUE(std::holds_alternative<NoteResponse>(models::from_json<NoteResponse>(VALID_NOTE)));
}

}  // namespace
