#include "commands/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.hpp"
#include "clipboard/clipboard.hpp"
#include "commands/create_result.hpp"
#include "commands/options.hpp"
#include "commands/secret_input.hpp"
#include "crypto/crypto.hpp"
#include "memory/buffer.hpp"
#include "models/records.hpp"
#include "output.hpp"
#include "qr_code.hpp"
#include "qr_code_process.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"
#include "transfer_progress.hpp"

namespace commands::create {

namespace {

// The allowed values of the options: they make the help texts, the checks
// and the error messages.
constexpr Choice CONTENT_TYPES[] = {{"markdown"}, {"plaintext"}};
constexpr Choice EXPIRY_DAYS[] = {{"0", "never"}, {"1"}, {"3"}, {"7"}, {"30"}};
constexpr Choice MAX_VIEWS[] = {{"0", "unlimited"}, {"1"}, {"3"}, {"5"}};
constexpr Choice OUTPUT_FORMATS[] = {{"text"}, {"json"}};

// What separates the password from the deletion token in the fragment of the
// URL with delete access; a password that holds it cannot be told apart from
// the token there.
constexpr std::string_view DELETE_URL_SEPARATOR = "||";
constexpr std::string_view SEPARATOR_IN_PASSWORD_WARNING =
    "\u26a0\ufe0f  Warning: the password contains \"||\", which separates the password from the "
    "deletion token\n"
    "   in the URL with delete access: that URL will not delete the note. To delete it,\n"
    "   give its ID and the deletion token: quillvault delete NOTE_ID --token TOKEN\n"
    "\n";

// What in a chosen password a URL does not carry as typed: white space ends
// a URL where it is pasted or clicked, or comes back as "%20"; a control
// character is dropped or rewritten; and a "#" in the fragment is taken for
// the start of another by some programs. Nothing for a password that a URL
// carries.
std::optional<std::string_view> uncarried_in_url(std::string_view password) {
  if (text::has_white_space(password)) {
    return "white space";
  }
  if (password.find('#') != std::string_view::npos) {
    return "\"#\"";
  }
  for (std::size_t i = 0; i < password.size(); ++i) {
    if (static_cast<unsigned char>(password[i]) < 0x20 || text::del_or_c1_at(password, i)) {
      return "a control character";
    }
  }
  return std::nullopt;
}

std::string uncarried_in_url_warning(std::string_view what) {
  return "\u26a0\ufe0f  Warning: the password contains " + std::string(what) +
         ", which a URL does not carry as typed:\n"
         "   the share URL may be cut short or changed where it is pasted, and then not open the\n"
         "   note. To view it, give the note ID alone and type the password when asked:\n"
         "   quillvault view NOTE_ID\n"
         "\n";
}

// What a share URL that cannot be drawn as a QR code is reported under.
constexpr std::string_view QR_CODE_FAILURE = "Cannot show the share URL as a QR code";

// The longest note ID, in bytes, that the share URL's size is checked with
// before the note is sent, when its ID is not known yet: 64, the length of a
// 256-bit ID written in hexadecimal, the longest of the usual forms. A
// service's longer ID only means that its code cannot be drawn.
constexpr std::size_t LONGEST_NOTE_ID = 64;

// What a person at the terminal is told when the note is read from there.
constexpr std::string_view TYPING_HINT = "Type the note, then press Ctrl-D on a line of its own.\n";

// How much a read from a stream of unknown size asks for at first.
constexpr std::size_t READ_PIECE = std::size_t{1} << 16;

ErrorChain out_of_memory() {
  return ErrorChain(os_error_text(ENOMEM));
}

// Reads `fd` to its end as UTF-8 text, straight into the buffer in which the
// text will be sealed, with crypto::TAG_LENGTH bytes of room kept after it
// for the tag: no copy of the text is made, so none is left behind either.
// A failure carries the I/O error's text.
Result<memory::Buffer> read_text(int fd) {
  memory::Buffer text;
  // A regular file's size is known: room for all of it, and for the read
  // that finds its end, at once.
  std::size_t room = READ_PIECE;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    room = static_cast<std::size_t>(status.st_size) + 1;
  }
  if (!text.reserve(room + crypto::TAG_LENGTH)) {
    return out_of_memory();
  }
  for (;;) {
    if (text.capacity() - text.size() < crypto::TAG_LENGTH + 1 &&
        !text.reserve(2 * text.capacity())) {
      return out_of_memory();
    }
    const std::size_t space = text.capacity() - text.size() - crypto::TAG_LENGTH;
    const ssize_t count = ::read(fd, text.data() + text.size(), space);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrorChain(os_error_text(errno));
    }
    if (count == 0) {
      break;
    }
    if (!text.resize(text.size() + static_cast<std::size_t>(count))) {
      return out_of_memory();
    }
  }
  if (!text::is_valid_utf8(std::string_view(text.data(), text.size()))) {
    return ErrorChain("stream did not contain valid UTF-8");
  }
  return text;
}

Result<memory::Buffer> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrorChain(os_error_text(errno)).context("Failed to read file: " + path);
  }
  Result<memory::Buffer> content = read_text(fd);
  ::close(fd);
  if (!content) {
    return std::move(content).error().context("Failed to read file: " + path);
  }
  return content;
}

// The content from --file, the argument, or standard input, in that order,
// in a buffer with room for the tag. A file or an argument written "-"
// stands for standard input, as it does for the other commands' note
// references.
Result<memory::Buffer> obtain_content(const std::optional<secret::Text>& content,
                                      const std::optional<std::string>& file) {
  if (file && *file != FROM_STANDARD_INPUT) {
    return read_file(*file);
  }
  if (!file && content && *content != FROM_STANDARD_INPUT) {
    memory::Buffer text;
    if (!text.reserve(content->size() + crypto::TAG_LENGTH) || !text.resize(content->size())) {
      return out_of_memory();
    }
    std::copy_n(content->data(), content->size(), text.data());
    return text;
  }
  // A person typing the note on the terminal is told how to end it.
  if (output::is_terminal(STDIN_FILENO)) {
    if (Status told = output::write_stderr(TYPING_HINT); !told) {
      return std::move(told).error();
    }
  }
  Result<memory::Buffer> input = read_text(STDIN_FILENO);
  if (!input) {
    return std::move(input).error().context("Failed to read from stdin");
  }
  return input;
}

// The content type in any letter case.
Result<models::ContentType> check_content_type(const std::string& content_type) {
  const std::string lowered = text::to_lower(content_type);
  if (!is_allowed(CONTENT_TYPES, lowered)) {
    return ErrorChain("Invalid content type. Use " + alternatives(CONTENT_TYPES, "'"));
  }
  return lowered == "plaintext" ? models::ContentType::Plaintext : models::ContentType::Markdown;
}

template <typename T>
bool allowed(const std::optional<T>& value, std::span<const Choice> choices) {
  return !value || is_allowed(choices, std::to_string(*value));
}

// 0 means "no limit", which the service receives as no value at all.
template <typename T>
std::optional<T> zero_as_absent(const std::optional<T>& value) {
  return value && *value != 0 ? value : std::nullopt;
}

// The share URL as a QR code on standard error, so that standard output
// keeps the result alone; only on a terminal, and only when its window is
// wide enough: a code wrapped into a narrower one, or written into a file or
// a pipe, is one that no reader puts together. The note exists by now, so a
// code that cannot be drawn is a warning of one line, never a failure; a
// warning that cannot be written either is left at that.
void show_qr_code(std::string_view url) {
  const Status drawn = output::is_terminal(STDERR_FILENO)
                           ? qr_code::draw_in_own_process(url, STDERR_FILENO)
                           : Status(ErrorChain("standard error is not a terminal"));
  if (!drawn) {
    (void)output::write_all(STDERR_FILENO,
                            std::string(QR_CODE_FAILURE) + ": " + drawn.error().message() + "\n");
  }
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, const Create& arguments) {
  // The content and the local checks, in this order: content, its type, the
  // expiry and the view limit.
  Result<memory::Buffer> obtained = obtain_content(arguments.content, arguments.file);
  if (!obtained) {
    co_return std::move(obtained).error();
  }
  // The note's text, then its sealed bytes; wiped when it is released.
  memory::Buffer note_text = std::move(obtained).value();
  if (note_text.size() == 0) {
    co_return ErrorChain("Content cannot be empty");
  }
  Result<models::ContentType> type = check_content_type(arguments.content_type);
  if (!type) {
    co_return std::move(type).error();
  }
  if (!allowed(arguments.expires, EXPIRY_DAYS)) {
    co_return ErrorChain("Invalid expiry days. Must be one of: " + listed_in_message(EXPIRY_DAYS));
  }
  if (!allowed(arguments.max_views, MAX_VIEWS)) {
    co_return ErrorChain("Invalid max views. Must be one of: " + listed_in_message(MAX_VIEWS));
  }
  Result<std::optional<clipboard::Handover>> prepared =
      clipboard::prepare_if_asked(arguments.copy, arguments.clear_after);
  if (!prepared) {
    co_return std::move(prepared).error();
  }
  std::optional<clipboard::Handover>& handover = prepared.value();

  // The password, given or generated, and the sealed payload.
  Result<std::optional<secret::Text>> given =
      password_option(arguments.password, arguments.password_file);
  if (!given) {
    co_return std::move(given).error();
  }
  secret::Text note_password;
  if (given.value()) {
    note_password = std::move(*given.value());
    if (note_password.view().find(DELETE_URL_SEPARATOR) != std::string_view::npos) {
      if (Status warned = output::write_stderr(SEPARATOR_IN_PASSWORD_WARNING); !warned) {
        co_return warned;
      }
    }
    if (std::optional<std::string_view> what = uncarried_in_url(note_password); what) {
      if (Status warned = output::write_stderr(uncarried_in_url_warning(*what)); !warned) {
        co_return warned;
      }
    }
  } else {
    Result<secret::Text> generated = crypto::generate_password();
    if (!generated) {
      co_return std::move(generated).error();
    }
    note_password = std::move(generated).value();
  }
  // A share URL too long for a QR code is refused before the note is sent,
  // checked with the longest note ID, as its ID is not known yet.
  if (arguments.qr) {
    const std::size_t longest_url = share_url(server, {}, note_password).size() + LONGEST_NOTE_ID;
    if (Status fitting = qr_code::fits(longest_url); !fitting) {
      co_return std::move(fitting).error().context(std::string(QR_CODE_FAILURE));
    }
  }
  // A share URL too long for the clipboard is refused before the note is
  // sent as well, on its length without the note ID; copying checks the
  // whole URL again.
  if (handover) {
    if (Status fitting = handover->check_length(share_url(server, {}, note_password).size());
        !fitting) {
      co_return fitting;
    }
  }
  // The text is sealed where it is: the buffer grows by the tag, for which
  // it kept room.
  if (!note_text.resize(note_text.size() + crypto::TAG_LENGTH)) {
    co_return out_of_memory();
  }
  const std::span<std::uint8_t> sealed(reinterpret_cast<std::uint8_t*>(note_text.data()),
                                       note_text.size());
  Result<crypto::SealedInPlace> sealing = crypto::encrypt_content_in_place(sealed, note_password);
  if (!sealing) {
    co_return std::move(sealing).error();
  }

  // The one request: the sealed payload with its settings. Its
  // encrypted_content, the Base64 text of the sealed bytes, is written slice
  // by slice while the body is sent, never held whole.
  models::CreateNoteRequest request;
  request.salt = std::move(sealing.value().salt);
  request.nonce = std::move(sealing.value().nonce);
  request.content_type = type.value();
  request.expires_in_days = zero_as_absent(arguments.expires);
  request.max_views = zero_as_absent(arguments.max_views);
  client::StreamedText encrypted_content{crypto::base64_encoded_length(sealed.size()),
                                         [sealed](std::size_t offset, std::span<char> out) {
                                           crypto::base64_encode_range(sealed, offset, out);
                                         }};
  client::ApiClient api(server, output::transfer_progress());
  Result<models::CreateNoteResponse> created =
      co_await api.create_note(std::move(request), std::move(encrypted_content));
  if (!created) {
    co_return std::move(created).error();
  }

  // The result with the note URLs, as text or JSON.
  CreatedNote note{std::move(created.value().id), std::move(note_password),
                   std::move(created.value().deletion_token)};
  const bool for_terminal = output::is_terminal(STDOUT_FILENO);
  const secret::Text result = arguments.output == OUTPUT_FORMATS[1].value
                                  ? render_json(server, note, for_terminal)
                                  : render_text(server, note, for_terminal);
  if (Status written = output::write_stdout(result); !written) {
    co_return written;
  }
  if (!arguments.qr && !handover) {
    co_return Status{};
  }
  const secret::Text url = share_url(server, note.note_id, note.password);

  // The QR code of the share URL, or the line that says why there is none.
  // The URL holds the service's note ID as received: the drawing shows none
  // of its characters to the terminal.
  if (arguments.qr) {
    show_qr_code(url);
  }

  // The share URL onto the clipboard, when asked for, whatever became of the
  // drawing. Once it is there, the notice is all that is left: the command
  // has done its work even when standard error cannot take it.
  if (handover) {
    Result<std::string> copied = handover->put(url);
    if (!copied) {
      co_return std::move(copied).error();
    }
    (void)output::write_all(STDERR_FILENO, "\u2713 Share URL copied to " + copied.value() + ".\n");
  }
  co_return Status{};
}

namespace {

// The parser's storage for the options, read into a Create once parsing has
// succeeded. Integers are kept as text and read by integer_in_range's rule.
struct CreateOptions {
  secret::Text content;
  std::string file;
  std::string content_type;
  std::string expires;
  std::string max_views;
  secret::Text password;
  std::string output;
  std::string password_file;
  bool copy = false;
  std::string clear_after;
  bool qr = false;
};

std::function<Create()> define(CLI::App& command) {
  auto options = std::make_shared<CreateOptions>();
  add_text_option(command, "content", options->content, "CONTENT",
                  "Content to encrypt (reads from stdin if not provided)");
  add_text_option(command, "-f,--file", options->file, "FILE", "Read content from file");
  add_text_option(command, "-t,--content-type", options->content_type, "CONTENT_TYPE",
                  "Content type: " + alternatives(CONTENT_TYPES))
      ->default_val(CONTENT_TYPES[0].value);
  add_text_option(command, "-e,--expires", options->expires, "EXPIRES",
                  "Expiry in days (" + listed_with_meanings(EXPIRY_DAYS) + ")")
      ->default_val("7")
      ->check(integer_in_range(0, std::numeric_limits<std::uint32_t>::max()));
  add_text_option(command, "-m,--max-views", options->max_views, "MAX_VIEWS",
                  "Max view count (" + listed_with_meanings(MAX_VIEWS) + ")")
      ->default_val(MAX_VIEWS[0].value)
      ->check(integer_in_range(std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
  add_text_option(command, "-p,--password", options->password, "PASSWORD",
                  "Use a specific password instead of generating one");
  add_text_option(command, "-o,--output", options->output, "OUTPUT",
                  "Output format: " + alternatives(OUTPUT_FORMATS))
      ->default_val(OUTPUT_FORMATS[0].value);
  add_password_file_option(command, options->password_file);
  add_copy_options(command, options->copy, options->clear_after,
                   "Copy the share URL to the clipboard as well");
  command.add_flag("--qr", options->qr, "Also show the share URL as a QR code on stderr");
  return [&command, options]() {
    Create create;
    create.content = given(command, "content", options->content);
    create.file = given(command, "--file", options->file);
    create.content_type = options->content_type;
    create.expires = static_cast<std::uint32_t>(*text::read_decimal(options->expires));
    create.max_views = static_cast<std::int32_t>(*text::read_decimal(options->max_views));
    create.password = given(command, "--password", options->password);
    create.output = options->output;
    create.password_file = given(command, "--password-file", options->password_file);
    create.copy = options->copy;
    create.clear_after = static_cast<std::uint32_t>(*text::read_decimal(options->clear_after));
    create.qr = options->qr;
    return create;
  };
}

SecretWords secrets(const Create& create) {
  SecretWords words;
  for (const auto* value : {&create.content, &create.password}) {
    if (*value) {
      words.values.push_back(**value);
    }
  }
  return words;
}

}  // namespace

const Command& row() {
  static const Command CREATE =
      command_row<Create, define, execute, secrets>("create", "Create a new encrypted note");
  return CREATE;
}

}  // namespace commands::create
