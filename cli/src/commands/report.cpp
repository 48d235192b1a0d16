#include "commands/report.hpp"

#include <unistd.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/note_reference.hpp"
#include "output.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"

namespace commands::report {

namespace {

constexpr const char* NO_PASSWORD_WARNING =
    "\u26a0\ufe0f  WARNING: No password provided. Reports without passwords make it nearly "
    "impossible\n"
    "   for moderators to verify the content. Consider including --password for faster\n"
    "   processing of your report.\n"
    "\n";

// What the references give: the note IDs in order and the first fragment.
struct References {
  std::vector<std::string> note_ids;
  std::optional<secret::Text> fragment_password;
};

Result<References> read_references(const std::vector<secret::Text>& texts,
                                   const std::string& server) {
  References references;
  bool warned = false;
  for (const secret::Text& text : texts) {
    std::variant<NoteReference, ReferenceError> read = parse_note_reference(text);
    if (const auto* error = std::get_if<ReferenceError>(&read)) {
      return reference_error(*error, std::nullopt);
    }
    NoteReference& parsed = std::get<NoteReference>(read);
    references.note_ids.push_back(std::move(parsed.note_id));
    // Only the first mismatch is worth a warning: they all name one --server.
    if (!warned && parsed.url_server) {
      const std::string warning =
          server_mismatch_warning(*parsed.url_server, server, ServerUse::SubmitReport);
      if (Status written = output::write_stderr(warning); !written) {
        return std::move(written).error();
      }
      warned = !warning.empty();
    }
    if (parsed.fragment && !references.fragment_password) {
      references.fragment_password = std::move(parsed.fragment);
    }
  }
  return references;
}

// The description sent: the user's text and the password line, as present.
std::optional<secret::Text> compose_description(const std::optional<std::string>& description,
                                                const std::optional<secret::Text>& password) {
  if (!password && !description) {
    return std::nullopt;
  }
  secret::Text composed;
  if (description) {
    composed += *description;
  }
  if (password) {
    composed += description ? "\n\nPassword: " : "Password: ";
    composed += *password;
  }
  return composed;
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, const Report& arguments) {
  if (arguments.note_ids.empty()) {
    co_return ErrorChain("At least one note ID must be provided");
  }
  if (text::is_blank(arguments.reason)) {
    co_return ErrorChain("Reason cannot be empty");
  }

  Result<References> references = read_references(arguments.note_ids, server);
  if (!references) {
    co_return std::move(references).error();
  }

  // --password wins over the first fragment; without either, warn and send
  // the report all the same.
  ChosenSecret chosen =
      choose_secret(arguments.password, references.value().fragment_password, SecretKind::Password);
  if (Status noted = output::write_stderr(chosen.note); !noted) {
    co_return noted;
  }
  if (!chosen.value) {
    if (Status warned = output::write_stderr(NO_PASSWORD_WARNING); !warned) {
      co_return warned;
    }
  }

  models::AbuseReportRequest request;
  request.note_ids = std::move(references.value().note_ids);
  request.reason = arguments.reason;
  request.description = compose_description(arguments.description, chosen.value);
  request.reporter_email = arguments.email;

  client::ApiClient api(server);
  Result<models::AbuseReportResponse> reported = co_await api.report_abuse(std::move(request));
  if (!reported) {
    co_return std::move(reported).error();
  }
  co_return output::write_stdout(
      "\u2713 Abuse report submitted successfully!\n"
      "  Report ID: " +
      output::shown_on(STDOUT_FILENO, reported.value().id) + "\n" +
      "  Message: " + output::shown_on(STDOUT_FILENO, reported.value().message) + "\n");
}

}  // namespace commands::report
