/*
 * URL parsing is checked against JSON conformance data, hand-written tables and random input.
 * load_cases turns a data file into JsonCase records; the conformance tests run these through
 * url::parse and gather readable mismatches, so a single run reports all the differing cases
 * instead of stopping at the first. The two host data sets share check_host_cases, which wraps
 * each input in an https URL and so tests host handling through the whole parser. The remaining
 * tests cover the kinds of failure, their fixed texts, the size limit, and whether an accepted URL
 * survives being written out and parsed again.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/mman.h>

#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// One case of a conformance file: the object's string members by key, and
// the members that are null.
struct JsonCase {
  // A list of pairs keeps the file's order; if a key came twice, get would return the first value.
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::string> nulls;
  bool failure = false;

  // A null member and an absent one both give no value: a null base means there is none, a null
  // output means the host must fail. An empty string is a value of its own, so a listed port of ""
  // demands an empty port.
  std::optional<std::string> get(std::string_view key) const {
    for (const auto& [name, value] : strings) {
      if (name == key) {
        return value;
      }
    }
    return std::nullopt;
  }
  bool is_null(std::string_view key) const {
    for (const auto& name : nulls) {
      if (name == key) {
        return true;
      }
    }
    return false;
  }
};

// Reads the objects of a conformance file (an array of objects and comment
// strings), as UTF-8 and without trimming anything.
std::vector<JsonCase> load_cases(const std::string& name) {
  const std::string path = std::string(QUILLVAULT_TESTDATA_DIR) + "/url/" + name;
  // The parser owns the memory that the array, its objects and their string views point into. It
  // has to outlive the loop, and whatever is kept must be copied into strings.
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  // simdjson carries an error along the chain, so this one check covers a file that cannot be
  // read, broken JSON and a top level that is not an array.
  if (parser.load(path).get_array().get(array) != simdjson::SUCCESS) {
    ADD_FAILURE() << "cannot read " << path;
    // ADD_FAILURE marks the test as failed but does not leave it, and an ASSERT cannot be used in
    // a function that returns a value. Callers get an empty list and decide for themselves whether
    // to go on.
    return {};
  }
  std::vector<JsonCase> cases;
  for (simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) {
      continue;  // a comment
    }
    JsonCase json_case;
    for (const simdjson::dom::key_value_pair field : object) {
      const std::string key(field.key);
      std::string_view text;
      bool flag = false;
      // Strings and nulls are kept whatever their key. Of the booleans only "failure" counts, and
      // members of other types are dropped without an error.
      if (field.value.get_string().get(text) == simdjson::SUCCESS) {
        json_case.strings.emplace_back(key, std::string(text));
      } else if (field.value.is_null()) {
        json_case.nulls.push_back(key);
      } else if (key == "failure" && field.value.get_bool().get(flag) == simdjson::SUCCESS) {
        json_case.failure = flag;
      }
    }
    cases.push_back(std::move(json_case));
  }
  return cases;
}

// Quotes a text for a failure message and makes control bytes visible: a tab is shown as \x9,
// without a leading zero. Bytes from 0x80 up pass unchanged, so UTF-8 stays readable.
std::string show(std::string_view text) {
  std::ostringstream out;
  out << '"';
  for (const char c : text) {
    // Without this cast, bytes from 0x80 up would be negative where char is signed, fall below
    // 0x20 and be printed as controls.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out << "\\x" << std::hex << static_cast<int>(byte) << std::dec;
    } else {
      out << c;
    }
  }
  out << '"';
  return out.str();
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  return out;
}

using Getter = std::string (*)(const url::Url&);

// The name is both the key looked up in the data and the label in a mismatch, so it must match the
// spelling in the file. A key that has no entry in the list below is never compared.
struct Component {
  const char* name;
  Getter get;
};

// The list is built on the first call and then reused. Its lambdas capture nothing, which is what
// lets them convert to plain function pointers.
const std::vector<Component>& components() {
  static const std::vector<Component> list = {
      {"href", [](const url::Url& u) { return u.href(); }},
      {"origin", [](const url::Url& u) { return u.origin(); }},
      {"protocol", [](const url::Url& u) { return u.protocol(); }},
      {"username", [](const url::Url& u) { return u.username(); }},
      {"password", [](const url::Url& u) { return u.password(); }},
      {"host", [](const url::Url& u) { return u.host(); }},
      {"hostname", [](const url::Url& u) { return u.hostname(); }},
      {"port", [](const url::Url& u) { return u.port(); }},
      {"pathname", [](const url::Url& u) { return u.pathname(); }},
      {"search", [](const url::Url& u) { return u.search(); }},
      {"hash", [](const url::Url& u) { return u.hash(); }},
  };
  return list;
}

// Every case of the URL parsing data: the base (when not null) is parsed
// first, then the input against it; a failure case must fail, any other must
// give each component that the case lists.
TEST(UrlConformance, UrlTestData) {
  const std::vector<JsonCase> cases = load_cases("urltestdata.json");
  // A file with an empty array loads without an error; without this stop the test would pass
  // having checked nothing.
  ASSERT_FALSE(cases.empty());
  std::vector<std::string> mismatches;
  for (const JsonCase& c : cases) {
    const std::string input = c.get("input").value_or("");
    const std::optional<std::string> base_text = c.get("base");
    const std::string label = "input " + show(input) + " base " + show(base_text.value_or("null"));

    std::optional<url::Url> base;
    if (base_text) {
      auto parsed_base = url::parse(*base_text);
      if (auto* base_url = std::get_if<url::Url>(&parsed_base)) {
        // The base is copied out because parsed_base ends with this block, while the parse of the
        // input below needs a pointer to it.
        base = *base_url;
      } else if (!c.failure) {
        // Only a case marked as a failure may have a base that does not parse; anywhere else it is
        // a mismatch of its own.
        mismatches.push_back(label + ": base does not parse");
        continue;
      } else {
        continue;  // a base that fails makes the whole case fail
      }
    }
    const auto result = url::parse(input, base ? &*base : nullptr);
    const auto* parsed = std::get_if<url::Url>(&result);
    if (c.failure) {
      if (parsed != nullptr) {
        mismatches.push_back(label + ": expected failure, got " + show(parsed->href()));
      }
      continue;
    }
    // This check comes before the component loop, which dereferences the parsed URL.
    if (parsed == nullptr) {
      mismatches.push_back(label + ": failed with " +
                           std::string(url::describe(std::get<url::ParseError>(result))));
      continue;
    }
    for (const Component& component : components()) {
      const std::optional<std::string> expected = c.get(component.name);
      // Not listed means not checked. A component listed as an empty string is still compared and
      // has to come out empty.
      if (!expected) {
        continue;
      }
      const std::string actual = component.get(*parsed);
      if (actual != *expected) {
        mismatches.push_back(label + ": " + component.name + " " + show(actual) + ", expected " +
                             show(*expected));
      }
    }
  }
  std::cout << "checked " << cases.size() << " cases\n";
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << cases.size()
                                  << " cases differ:\n"
                                  << join(mismatches);
}

// The code points that would end the host or change how the authority is read
// go into the URL percent-encoded, so that the host parser sees them (they
// appear in the IDNA data, where they are invalid in a host).
std::string encode_host_ending_code_points(std::string_view input) {
  std::string out;
  for (const char c : input) {
    switch (c) {
      case ':':
        out += "%3A";
        break;
      case '/':
        out += "%2F";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      // In an https URL a backslash is read like a slash, so it would end the host as well.
      case '\\':
        out += "%5C";
        break;
      case '@':
        out += "%40";
        break;
      // A percent sign passes unchanged, so an escape already present in the input reaches the
      // parser as an escape.
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Cases whose expected result this parser does not give, each with the reason.
// A listed case must still differ, so that the list stays honest.
struct KnownDifference {
  // Both members are views that own nothing, so entries need text that lasts, such as literals.
  std::string_view input;
  std::string_view reason;
};

const std::vector<KnownDifference> KNOWN_HOST_DIFFERENCES = {
    {"1.\u064A",
     "ICU 72 applies the bidi rule's first condition (a label starts with a letter of "
     "class L, R or AL) to the all-digit label \"1\" in a domain with a right-to-left "
     "label, so it fails; the data expects \"1.xn--mhb\""},
};

// The input has to match byte for byte, before any encoding. The pointer leads into the constant
// list above and stays valid; null means the case gets no exception.
const KnownDifference* known_host_difference(std::string_view input) {
  for (const KnownDifference& known : KNOWN_HOST_DIFFERENCES) {
    if (known.input == input) {
      return &known;
    }
  }
  return nullptr;
}

// Domain to ASCII through the whole parser: "https://" + input + "/x" must
// give the expected host, or fail when the expected output is null.
std::vector<std::string> check_host_cases(const std::vector<JsonCase>& cases) {
  std::vector<std::string> mismatches;
  for (const JsonCase& c : cases) {
    const std::string input = c.get("input").value_or("");
    if (input.empty()) {
      continue;  // "https:///x" would read "x" as the host
    }
    const auto result = url::parse("https://" + encode_host_ending_code_points(input) + "/x");
    const auto* parsed = std::get_if<url::Url>(&result);
    const std::optional<std::string> expected = c.get("output");
    const std::string label = "input " + show(input);
    // The outcome is held back rather than reported at once, because for a known difference its
    // meaning is reversed: a mismatch is then expected, and its absence is the failure.
    std::optional<std::string> mismatch;
    if (!expected) {
      // With no expected output, a successful parse is the mismatch, whatever host it gives.
      if (parsed != nullptr) {
        mismatch = label + ": expected failure, got host " + show(parsed->host());
      }
    } else if (parsed == nullptr) {
      mismatch = label + ": failed with " +
                 std::string(url::describe(std::get<url::ParseError>(result))) + ", expected " +
                 show(*expected);
    } else if (parsed->host() != *expected || parsed->hostname() != *expected ||
               parsed->pathname() != "/x" || parsed->href() != "https://" + *expected + "/x") {
      mismatch = label + ": href " + show(parsed->href()) + ", expected host " + show(*expected);
    }
    if (const KnownDifference* known = known_host_difference(input)) {
      if (mismatch) {
        // A known difference is printed with its reason but does not fail the test.
        std::cout << "known difference, " << *mismatch << "\n  reason: " << known->reason << "\n";
      } else {
        mismatches.push_back(label + ": listed as a known difference but now passes");
      }
    } else if (mismatch) {
      mismatches.push_back(*mismatch);
    }
  }
  std::cout << "checked " << cases.size() << " cases\n";
  return mismatches;
}

// Only the input and output members of the data are used. The same routine serves the next test,
// so a change to it affects both.
TEST(UrlConformance, ToAscii) {
  const std::vector<JsonCase> cases = load_cases("toascii.json");
  ASSERT_FALSE(cases.empty());
  const std::vector<std::string> mismatches = check_host_cases(cases);
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << cases.size()
                                  << " cases differ:\n"
                                  << join(mismatches);
}

// The list of known differences applies to this data as well: an input found there is excused, or
// must still differ, in whichever of the two files it appears.
TEST(UrlConformance, IdnaTestV2) {
  const std::vector<JsonCase> cases = load_cases("IdnaTestV2.json");
  ASSERT_FALSE(cases.empty());
  const std::vector<std::string> mismatches = check_host_cases(cases);
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << cases.size()
                                  << " cases differ:\n"
                                  << join(mismatches);
}

// Each kind of failure, as the note references report it.
TEST(UrlParse, FailureKinds) {
  using url::ParseError;
  // Several rows lie just past a limit: port 65536, the address 0x100000000, which needs 33 bits,
  // five IPv4 parts and nine IPv6 groups. The space in "ht tp" means no scheme is found, so the
  // text counts as relative. %2F is decoded before the host is checked and is refused there.
  // %C2%AD is a soft hyphen, which the domain mapping drops; the host that is left empty is still
  // reported as a bad domain name, not as an empty host.
  const std::vector<std::pair<std::string, ParseError>> cases = {
      {"://abc", ParseError::RelativeUrlWithoutBase},
      {"ht tp://host/view/abc", ParseError::RelativeUrlWithoutBase},
      {"abc/def", ParseError::RelativeUrlWithoutBase},
      {"http://", ParseError::EmptyHost},
      {"https://user@/view/abc", ParseError::EmptyHost},
      {"https://:443/view/abc", ParseError::EmptyHost},
      {"https://host:65536/", ParseError::InvalidPort},
      {"https://host:44x/", ParseError::InvalidPort},
      {"https://256.0.0.1/", ParseError::InvalidIpv4Address},
      {"https://0x100000000/", ParseError::InvalidIpv4Address},
      {"https://1.2.3.4.5/", ParseError::InvalidIpv4Address},
      {"https://[::1/", ParseError::InvalidIpv6Address},
      {"https://[1:2:3:4:5:6:7:8:9]/", ParseError::InvalidIpv6Address},
      {"https://[::1.2.3]/", ParseError::InvalidIpv6Address},
      {"https://ho st/", ParseError::InvalidDomainCharacter},
      {"https://ho%2Fst/", ParseError::InvalidDomainCharacter},
      {"sc://ho<st/", ParseError::InvalidDomainCharacter},
      {"https://xn--a/", ParseError::InvalidInternationalDomainName},
      {"https://\xE2\x80\x8D.example/", ParseError::InvalidInternationalDomainName},
      {"https://%C2%AD/", ParseError::InvalidInternationalDomainName},
  };
  for (const auto& [input, kind] : cases) {
    const auto result = url::parse(input);
    const auto* error = std::get_if<ParseError>(&result);
    // This has to be an ASSERT, as the pointer is dereferenced on the next line.
    ASSERT_NE(error, nullptr) << show(input);
    // Comparing the texts makes a failure readable. It tells the kinds apart only as long as no
    // two of them share a text, as the table in the next test has it.
    EXPECT_EQ(url::describe(*error), url::describe(kind)) << show(input);
  }
}

// The wording is compared exactly, so changing a message means changing this table too.
TEST(UrlParse, DescribeGivesTheFixedTexts) {
  using url::ParseError;
  const std::vector<std::pair<ParseError, std::string_view>> texts = {
      {ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {ParseError::EmptyHost, "empty host"},
      {ParseError::InvalidPort, "invalid port number"},
      {ParseError::InvalidIpv4Address, "invalid IPv4 address"},
      {ParseError::InvalidIpv6Address, "invalid IPv6 address"},
      {ParseError::InvalidDomainCharacter, "invalid domain character"},
      {ParseError::InvalidInternationalDomainName, "invalid international domain name"},
      {ParseError::Overflow, "URLs more than 4 GB are not supported"},
  };
  for (const auto& [kind, text] : texts) {
    EXPECT_EQ(url::describe(kind), text);
  }
}

// An input of more than 4 GB is refused before it is read: the mapping is
// reserved address space, never touched.
TEST(UrlParse, InputOverFourGigabytesIsRefused) {
  // 4294967297 bytes, one more than 2 to the power of 32.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  void* region =
      ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A limit on address space can make the reservation fail, which says nothing about the parser,
  // so the test is skipped rather than failed.
  if (region == MAP_FAILED) {
    GTEST_SKIP() << "cannot reserve 4 GB of address space";
  }
  // The view is given its size outright. Built from the pointer alone it would look for a closing
  // NUL and read the mapping.
  const auto result = url::parse(std::string_view(static_cast<const char*>(region), size));
  ::munmap(region, size);
  // The mapping is already gone at this point, because a failing ASSERT returns from the test at
  // once and would leave it behind. The result is still good to read: an error kind does not point
  // into the input.
  const auto* error = std::get_if<url::ParseError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, url::ParseError::Overflow);
}

// Random and mutated inputs, from a fixed seed: the parser never crashes, and
// every URL it accepts serializes to ASCII without control characters that
// parses back to the same URL.
TEST(UrlParse, RandomInputsNeverCrashAndRoundTrip) {
  std::vector<std::string> corpus = {
      "https://quillvault.net/view/abc#pw||token",
      "http://user:pass@[::1]:8080/a/./b/../c?q=1#f",
      "file:///C:/dir/../file.txt",
      "sc://opaque.host:99/p?q#f",
      "non-special:opaque path?x#y",
      "http://0x7f.1/",
      "https://ß.example/",
  };
  // If the data cannot be read, the test is marked as failed but still runs on the inputs above. A
  // case without an input adds an empty text.
  for (const JsonCase& c : load_cases("urltestdata.json")) {
    corpus.push_back(c.get("input").value_or(""));
  }
  // Fragments that can push the parser onto another path: delimiters, dot segments plain and
  // encoded, a broken escape, pieces of IP addresses, drive letters, schemes and bytes that are
  // not valid UTF-8. The NUL is built with a length, since as a plain literal it would be an empty
  // string.
  const std::vector<std::string> pieces = {"/",
                                           "//",
                                           "\\",
                                           ":",
                                           "@",
                                           "[",
                                           "]",
                                           "%",
                                           "%2e",
                                           "%41",
                                           "%zz",
                                           ".",
                                           "..",
                                           "?",
                                           "#",
                                           " ",
                                           "\t",
                                           "\n",
                                           "0x",
                                           "1",
                                           "255",
                                           "::",
                                           "xn--",
                                           "\xC3\x9F",
                                           "\xE2\x80\x8D",
                                           "\xFF",
                                           "\xC3",
                                           std::string(1, '\0'),
                                           "file:",
                                           "http:",
                                           "sc:",
                                           "C|",
                                           "C:",
                                           "localhost",
                                           "[::ffff:1.2.3.4]",
                                           ":65535",
                                           "|"};
  // One base each for a web URL, a file URL with a drive letter, a scheme without special rules
  // and a path that is opaque. If one of them stopped parsing, std::get would throw and fail the
  // test.
  const std::vector<url::Url> bases = [] {
    std::vector<url::Url> list;
    for (const char* text :
         {"http://example.com/a/b?c#d", "file:///C:/x/y", "sc://h/p/q", "about:blank"}) {
      list.push_back(std::get<url::Url>(url::parse(text)));
    }
    return list;
  }();

  // The engine's sequence is fixed by the C++ standard but the distribution's is not, so the same
  // inputs come back only with the same standard library.
  std::mt19937 random(20240615);
  // Gives an index from 0 to size - 1. The size must be at least 1: for 0 the subtraction would
  // wrap round to the largest value.
  const auto pick = [&random](std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
  };
  std::vector<std::string> problems;
  // Stops early at 20 problems, which keeps the report short when one fault shows up in many
  // inputs.
  for (int iteration = 0; iteration < 20000 && problems.size() < 20; ++iteration) {
    std::string input = corpus[pick(corpus.size())];
    const std::size_t mutations = 1 + pick(4);
    for (std::size_t m = 0; m < mutations; ++m) {
      // The + 1 allows a position at the very end, so text can be appended too. It is never beyond
      // the end, where insert and erase would throw.
      const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
      switch (pick(4)) {
        case 0:
          input.insert(at, pieces[pick(pieces.size())]);
          break;
        case 1:
          // Removes up to 7 bytes; a count that runs past the end is cut to what is there.
          input.erase(at, pick(8));
          break;
        case 2:
          input.insert(at, 1, static_cast<char>(pick(256)));
          break;
        default:
          // Splices in the first 1 to 16 bytes of another input, which may cut a UTF-8 character
          // in half.
          input.insert(at, corpus[pick(corpus.size())].substr(0, pick(16) + 1));
          break;
      }
    }
    // About half of the inputs are parsed without a base. The pointer stays valid because the list
    // of bases does not change.
    const url::Url* base = pick(2) == 0 ? nullptr : &bases[pick(bases.size())];
    const auto result = url::parse(input, base);
    const auto* parsed = std::get_if<url::Url>(&result);
    if (parsed == nullptr) {
      // A refused input is fine here: all that was asked of it is that parsing it returns.
      continue;
    }
    const std::string href = parsed->href();
    for (const char c : href) {
      // Accepts 0x20 to 0x7E, so a space passes while DEL does not. The break reports a URL once,
      // however many bad bytes it holds.
      if (static_cast<unsigned char>(c) > 0x7E || static_cast<unsigned char>(c) < 0x20) {
        problems.push_back(show(input) + " gives a non-ASCII href " + show(href));
        break;
      }
    }
    // No base is passed this time: the text of an accepted URL must stand on its own, even if the
    // input was relative. The second text must equal the first, so writing a URL out has to settle
    // after one round.
    const auto reparsed = url::parse(href);
    const auto* again = std::get_if<url::Url>(&reparsed);
    if (again == nullptr) {
      problems.push_back(show(input) + " gives " + show(href) + ", which fails with " +
                         std::string(url::describe(std::get<url::ParseError>(reparsed))));
    } else if (again->href() != href) {
      problems.push_back(show(input) + " gives " + show(href) + ", which reads back as " +
                         show(again->href()));
    }
    (void)parsed->origin();
  }
  EXPECT_TRUE(problems.empty()) << join(problems);
}

}  // namespace
