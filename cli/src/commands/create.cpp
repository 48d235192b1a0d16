#include "create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "../cli.hpp"
#include "../client/client.hpp"
#include "../crypto/crypto.hpp"
#include "../output/output.hpp"
#include "../secret/secret.hpp"
#include "../text/text.hpp"
#include "models/json.hpp"
#include "models/records.hpp"

namespace commands::create {

namespace {

constexpr std::array<std::uint32_t, 5> ALLOWED_EXPIRY_DAYS = {0, 1, 3, 7, 30};
constexpr std::array<std::int32_t, 4> ALLOWED_MAX_VIEWS = {0, 1, 3, 5};

// Reads `fd` to its end as UTF-8 text. A failure carries the I/O error's
// text.
Result<std::string> read_text(int fd) {
  std::string bytes;
  // A regular file's size is known: read it into one buffer of that size.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(status.st_size));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      secret::wipe(bytes);
      return ErrorChain(os_error_text(error));
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
  }
  if (!text::is_valid_utf8(bytes)) {
    secret::wipe(bytes);
    return ErrorChain("stream did not contain valid UTF-8");
  }
  return bytes;
}

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to read file: " + path);
  }
  Result<std::string> content = read_text(fd);
  ::close(fd);
  if (!content) {
    return std::move(content).error().context("Failed to read file: " + path);
  }
  return content;
}

// The content from --file, the argument, or standard input, in that order.
Result<std::string> obtain_content(std::optional<std::string>& content,
                                   const std::optional<std::string>& file) {
  if (file) {
    return read_file(*file);
  }
  if (content) {
    return std::exchange(content, std::nullopt).value();
  }
  Result<std::string> input = read_text(STDIN_FILENO);
  if (!input) {
    return std::move(input).error().context("Failed to read from stdin");
  }
  return input;
}

Result<models::ContentType> check_content_type(const std::string& content_type) {
  const std::string lowered = text::to_lower(content_type);
  if (lowered == "markdown") {
    return models::ContentType::Markdown;
  }
  if (lowered == "plaintext") {
    return models::ContentType::Plaintext;
  }
  return ErrorChain("Invalid content type. Use 'markdown' or 'plaintext'");
}

template <typename T, std::size_t N>
bool allowed(const std::optional<T>& value, const std::array<T, N>& choices) {
  return !value || std::find(choices.begin(), choices.end(), *value) != choices.end();
}

// 0 means "no limit", which the service receives as no value at all.
template <typename T>
std::optional<T> zero_as_absent(const std::optional<T>& value) {
  return value && *value != 0 ? value : std::nullopt;
}

struct NoteUrls {
  std::string share;
  std::optional<std::string> delete_access;
};

// The note URLs start from the --server text without its trailing "/", so
// that their path begins with "/view/" and reads back to the same note ID.
NoteUrls build_urls(std::string_view server, const std::string& note_id,
                    const std::string& password, const std::optional<std::string>& token) {
  while (server.ends_with('/')) {
    server.remove_suffix(1);
  }
  NoteUrls urls;
  urls.share = std::string(server) + "/view/" + note_id + "#" + password;
  if (token) {
    urls.delete_access = urls.share + "||" + *token;
  }
  return urls;
}

std::string text_form(const std::string& note_id, const std::string& password,
                      const std::optional<std::string>& token, const NoteUrls& urls) {
  std::string out = "Note created successfully!\n\n";
  out += "Note ID: " + note_id + "\n";
  out += "Password: " + password + "\n";
  if (token) {
    out += "Deletion Token: " + *token + "\n";
  }
  out += "\nShare this URL:\n" + urls.share + "\n";
  if (urls.delete_access) {
    out += "\nURL with delete access:\n" + *urls.delete_access + "\n";
  }
  out += "\nIMPORTANT: The password is embedded in the URL fragment (after #)\n";
  out += "           Save it securely - it cannot be recovered!\n";
  return out;
}

std::string json_form(const std::string& note_id, const std::string& password,
                      const std::optional<std::string>& token, const NoteUrls& urls) {
  std::vector<std::pair<std::string, std::string>> members;
  if (token) {
    members.emplace_back("delete_url", *urls.delete_access);
    members.emplace_back("deletion_token", *token);
  }
  members.emplace_back("id", note_id);
  members.emplace_back("password", password);
  members.emplace_back("url", urls.share);
  std::string out = models::to_pretty_json(members);
  for (auto& member : members) {
    secret::wipe(member.second);
  }
  return out;
}

// On a terminal, DEL and the C1 controls inside the JSON strings are written
// as \u escapes: the same JSON value, but harmless for the terminal. (Other
// control characters are escaped by JSON itself.)
std::string json_for_terminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (byte == 0x7f) {
      out += "\\u007f";
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out += HEX[next >> 4];
      out += HEX[next & 0xf];
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, std::optional<std::string> content,
                                std::optional<std::string> file, std::string content_type,
                                std::optional<std::uint32_t> expires,
                                std::optional<std::int32_t> max_views,
                                std::optional<std::string> password, std::string output) {
  secret::WipeOnExit wipe_content(content);
  secret::WipeOnExit wipe_given_password(password);

  // 1-5: the content and the local checks, in this order.
  Result<std::string> obtained = obtain_content(content, file);
  if (!obtained) {
    co_return std::move(obtained).error();
  }
  std::string note_text = std::move(obtained).value();
  secret::WipeOnExit wipe_note_text(note_text);
  if (note_text.empty()) {
    co_return ErrorChain("Content cannot be empty");
  }
  Result<models::ContentType> type = check_content_type(content_type);
  if (!type) {
    co_return std::move(type).error();
  }
  if (!allowed(expires, ALLOWED_EXPIRY_DAYS)) {
    co_return ErrorChain("Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30");
  }
  if (!allowed(max_views, ALLOWED_MAX_VIEWS)) {
    co_return ErrorChain("Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5");
  }

  // 6-7: the password and the sealed payload.
  std::string note_password;
  secret::WipeOnExit wipe_note_password(note_password);
  if (password) {
    note_password = *password;
  } else {
    Result<std::string> generated = crypto::generate_password();
    if (!generated) {
      co_return std::move(generated).error();
    }
    note_password = std::move(generated).value();
  }
  Result<crypto::EncryptedPayload> payload = crypto::encrypt_content(note_text, note_password);
  secret::wipe(note_text);
  if (!payload) {
    co_return std::move(payload).error();
  }

  // 8-9: one request.
  models::CreateNoteRequest request;
  request.encrypted_content = std::move(payload.value().encrypted_content);
  request.salt = std::move(payload.value().salt);
  request.nonce = std::move(payload.value().nonce);
  request.content_type = type.value();
  request.expires_in_days = zero_as_absent(expires);
  request.max_views = zero_as_absent(max_views);
  client::ApiClient api(server);
  Result<models::CreateNoteResponse> created = co_await api.create_note(std::move(request));
  if (!created) {
    co_return std::move(created).error();
  }

  // 10-11: the note URLs and the result.
  models::CreateNoteResponse& reply = created.value();
  secret::WipeOnExit wipe_token(reply.deletion_token);
  std::string result;
  secret::WipeOnExit wipe_result(result);
  if (output == "json") {
    // JSON escapes C0 controls itself; on a terminal DEL and C1 are escaped too.
    NoteUrls urls = build_urls(server, reply.id, note_password, reply.deletion_token);
    secret::WipeOnExit wipe_share(urls.share);
    secret::WipeOnExit wipe_delete_access(urls.delete_access);
    result = json_form(reply.id, note_password, reply.deletion_token, urls);
    if (output::is_terminal(STDOUT_FILENO)) {
      result = json_for_terminal(result);
    }
  } else {
    // Texts of the service are escaped when standard output is a terminal.
    const std::string note_id = output::shown_on(STDOUT_FILENO, reply.id);
    std::optional<std::string> token;
    secret::WipeOnExit wipe_shown_token(token);
    if (reply.deletion_token) {
      token = output::shown_on(STDOUT_FILENO, *reply.deletion_token);
    }
    NoteUrls urls = build_urls(server, note_id, note_password, token);
    secret::WipeOnExit wipe_share(urls.share);
    secret::WipeOnExit wipe_delete_access(urls.delete_access);
    result = text_form(note_id, note_password, token, urls);
  }
  co_return output::write_stdout(result);
}

}  // namespace commands::create
