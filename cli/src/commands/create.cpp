#include "commands/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "commands/create_result.hpp"
#include "crypto/crypto.hpp"
#include "models/records.hpp"
#include "output.hpp"
#include "secret.hpp"
#include "text/text.hpp"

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
Result<std::string> obtain_content(const std::optional<std::string>& content,
                                   const std::optional<std::string>& file) {
  if (file) {
    return read_file(*file);
  }
  if (content) {
    return *content;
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

}  // namespace

asio::awaitable<Status> execute(const std::string& server, const Create& arguments) {
  // The content and the local checks, in this order: content, its type, the
  // expiry and the view limit.
  Result<std::string> obtained = obtain_content(arguments.content, arguments.file);
  if (!obtained) {
    co_return std::move(obtained).error();
  }
  std::string note_text = std::move(obtained).value();
  secret::WipeOnExit wipe_note_text(note_text);
  if (note_text.empty()) {
    co_return ErrorChain("Content cannot be empty");
  }
  Result<models::ContentType> type = check_content_type(arguments.content_type);
  if (!type) {
    co_return std::move(type).error();
  }
  if (!allowed(arguments.expires, ALLOWED_EXPIRY_DAYS)) {
    co_return ErrorChain("Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30");
  }
  if (!allowed(arguments.max_views, ALLOWED_MAX_VIEWS)) {
    co_return ErrorChain("Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5");
  }

  // The password, given or generated, and the sealed payload.
  std::string note_password;
  secret::WipeOnExit wipe_note_password(note_password);
  if (arguments.password) {
    note_password = *arguments.password;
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

  // The one request: the sealed payload with its settings.
  models::CreateNoteRequest request;
  request.encrypted_content = std::move(payload.value().encrypted_content);
  request.salt = std::move(payload.value().salt);
  request.nonce = std::move(payload.value().nonce);
  request.content_type = type.value();
  request.expires_in_days = zero_as_absent(arguments.expires);
  request.max_views = zero_as_absent(arguments.max_views);
  client::ApiClient api(server);
  Result<models::CreateNoteResponse> created = co_await api.create_note(std::move(request));
  if (!created) {
    co_return std::move(created).error();
  }

  // The result with the note URLs, as text or JSON.
  CreatedNote note{std::move(created.value().id), std::move(note_password),
                   std::move(created.value().deletion_token)};
  secret::WipeOnExit wipe_password(note.password);
  secret::WipeOnExit wipe_token(note.deletion_token);
  const bool for_terminal = output::is_terminal(STDOUT_FILENO);
  std::string result = arguments.output == "json" ? render_json(server, note, for_terminal)
                                                  : render_text(server, note, for_terminal);
  secret::WipeOnExit wipe_result(result);
  co_return output::write_stdout(result);
}

}  // namespace commands::create
