// Test driver for ApiClient: runs one operation given on the command line on
// an asio::thread_pool (the program runs an io_context on threads of its own,
// which is the same to the client), and prints its outcome as one JSON object
// on standard output.
//
//   api_client_driver SERVER create ENCRYPTED_CONTENT SALT NONCE CONTENT_TYPE EXPIRES MAX_VIEWS
//   api_client_driver SERVER get NOTE_ID
//   api_client_driver SERVER delete NOTE_ID TOKEN
//   api_client_driver SERVER report REASON DESCRIPTION EMAIL NOTE_ID...
//   api_client_driver SERVER contact NAME EMAIL SUBJECT MESSAGE
//
// "-" stands for an absent optional value; "@PATH" stands for the contents of
// the file PATH (for texts too long for a command line). Outcome:
//   {"ok":true,"value":{...the record's fields...}}
//   {"ok":false,"fatal":false,"message":"...","causes":["...",...]}
// Exit status 0 when the operation ran (whatever its outcome), 2 for a usage error.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"

namespace {

// Builds a JSON string literal, with the surrounding quotes included. The loop variable is
// unsigned so that bytes from 0x80 up do not compare as negative and fall into the
// control-character branch; they pass through unchanged, which keeps UTF-8 text intact.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An absent text becomes the bare word null, while a present but empty one becomes "", so the
// reader of the output can tell them apart.
template <typename Text>
std::string quote_optional(const std::optional<Text>& text) {
  return text ? quote(std::string(std::string_view(*text))) : std::string("null");
}

// Absence prints as null rather than 0, which keeps a missing limit distinct from a limit of zero.
template <typename Integer>
std::string number(const std::optional<Integer>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

std::optional<std::string> optional_argument(const std::string& argument) {
  if (argument == "-") {
    return std::nullopt;
  }
  return argument;
}

// Only an argument that is exactly "-" counts as absent: "-5" read as a signed integer is still
// the value -5.
template <typename Integer>
std::optional<Integer> optional_integer(const std::string& argument) {
  if (argument == "-") {
    return std::nullopt;
  }
  Integer value{};
  std::from_chars(argument.data(), argument.data() + argument.size(), value);
  return value;
}

std::string failure(const ErrorChain& error) {
  std::string out = "{\"ok\":false,\"fatal\":";
  out += error.is_fatal() ? "true" : "false";
  out += ",\"message\":" + quote(error.message()) + ",\"causes\":[";
  for (std::size_t i = 0; i < error.causes().size(); ++i) {
    // The comma goes before every element but the first, so an empty list of causes gives a valid
    // [].
    out += (i == 0 ? "" : ",") + quote(error.causes()[i]);
  }
  return out + "]}";
}

// Calls `describe` only on success. It must return the record's fields as "name":value pairs
// without the enclosing braces, which are added here.
template <typename Record, typename Describe>
std::string outcome(const Result<Record>& result, Describe describe) {
  if (!result) {
    return failure(result.error());
  }
  return "{\"ok\":true,\"value\":{" + describe(result.value()) + "}}";
}

// Takes the arguments by value so that the coroutine's frame owns them: `operation` refers into
// them, and they must outlive each suspension at a co_await. At least three elements are required,
// which main checks before the call.
asio::awaitable<std::string> run(std::vector<std::string> args) {
  client::ApiClient api(args[1]);
  const std::string& operation = args[2];
  // The counts include the program name, the server and the operation, so the six values of
  // "create" make 9.
  if (operation == "create" && args.size() == 9) {
    models::CreateNoteRequest request;
    request.encrypted_content = args[3];
    request.salt = args[4];
    request.nonce = args[5];
    // Any word other than "markdown" selects plain text.
    request.content_type =
        args[6] == "markdown" ? models::ContentType::Markdown : models::ContentType::Plaintext;
    request.expires_in_days = optional_integer<std::uint32_t>(args[7]);
    request.max_views = optional_integer<std::int32_t>(args[8]);
    auto result = co_await api.create_note(std::move(request));
    co_return outcome(result, [](const models::CreateNoteResponse& r) {
      return "\"id\":" + quote(r.id) + ",\"deletion_token\":" + quote_optional(r.deletion_token);
    });
  }
  if (operation == "get" && args.size() == 4) {
    auto result = co_await api.get_note(args[3]);
    // The fields are copied into the output string while `result` is still alive in the
    // coroutine's frame.
    co_return outcome(result, [](const client::FetchedNote& fetched) {
      const models::NoteResponseInPlace& r = fetched.note;
      return "\"id\":" + quote(r.id) +
             ",\"encrypted_content\":" + quote(r.encrypted_content.view()) +
             ",\"salt\":" + quote(r.salt) + ",\"nonce\":" + quote(r.nonce) +
             ",\"content_type\":" + quote(models::content_type_name(r.content_type)) +
             ",\"created_at\":" + std::to_string(r.created_at) +
             ",\"expires_at\":" + number(r.expires_at) +
             ",\"view_count\":" + std::to_string(r.view_count) +
             ",\"max_views\":" + number(r.max_views) + ",\"image_token\":" + quote(r.image_token) +
             ",\"image_token_expires\":" + std::to_string(r.image_token_expires) +
             ",\"deletable\":" + (r.deletable ? "true" : "false");
    });
  }
  if (operation == "delete" && args.size() == 5) {
    // Success carries no record here, so the value is a literal null instead of going through
    // outcome().
    Status status = co_await api.delete_note(args[3], args[4]);
    co_return status ? std::string("{\"ok\":true,\"value\":null}") : failure(status.error());
  }
  // The fixed values sit at indexes 3 to 5 and the note ids take the rest, so 7 arguments means
  // exactly one id.
  if (operation == "report" && args.size() >= 7) {
    models::AbuseReportRequest request;
    request.note_ids.assign(args.begin() + 6, args.end());
    request.reason = args[3];
    // An absent description leaves the request's own initial value in place.
    if (std::optional<std::string> description = optional_argument(args[4])) {
      request.description = *description;
    }
    request.reporter_email = optional_argument(args[5]);
    auto result = co_await api.report_abuse(std::move(request));
    co_return outcome(result, [](const models::AbuseReportResponse& r) {
      return "\"id\":" + quote(r.id) + ",\"message\":" + quote(r.message);
    });
  }
  if (operation == "contact" && args.size() == 7) {
    models::ContactRequest request;
    request.name = args[3];
    request.email = args[4];
    request.subject = args[5];
    request.message = args[6];
    auto result = co_await api.contact(std::move(request));
    co_return outcome(
        result, [](const models::ContactResponse& r) { return "\"message\":" + quote(r.message); });
  }
  // An empty string tells main that no operation matched by name and argument count. It cannot be
  // confused with an outcome, since those start with "{".
  co_return std::string();
}

// The stream-buffer iterators skip no whitespace, so a newline at the end of the file becomes part
// of the argument.
std::string expand(const std::string& argument) {
  if (!argument.starts_with("@")) {
    return argument;
  }
  std::ifstream file(argument.substr(1), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    // Expansion comes before any interpretation, so a file holding just "-" also means an absent
    // value, and a file's contents count as one argument whatever spaces they hold.
    args.push_back(expand(argv[i]));
  }
  if (args.size() < 3) {
    std::fputs("usage: api_client_driver SERVER OPERATION ARGUMENTS...\n", stderr);
    return 2;
  }
  asio::thread_pool runtime(2);
  // Blocks this thread until the coroutine has finished on the pool; an exception that leaves the
  // coroutine is rethrown by get(). `args` has been moved from and must not be read afterwards.
  std::string printed = asio::co_spawn(runtime, run(std::move(args)), asio::use_future).get();
  runtime.join();
  if (printed.empty()) {
    std::fputs("api_client_driver: unknown operation or wrong number of arguments\n", stderr);
    return 2;
  }
  std::fputs((printed + "\n").c_str(), stdout);
  return 0;
}
