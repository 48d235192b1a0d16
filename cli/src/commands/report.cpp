#include "report.hpp"

#include <unistd.h>

#include <utility>

#include "../client/client.hpp"
#include "../output/output.hpp"
#include "../secret/secret.hpp"
#include "../text/text.hpp"
#include "note_reference.hpp"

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
  std::optional<std::string> fragment_password;
};

Result<References> read_references(const std::vector<std::string>& texts,
                                   const std::string& server) {
  References references;
  bool warned = false;
  for (const std::string& text : texts) {
    Result<NoteReference> reference = parse_note_reference(text, ReferenceCommand::Report);
    if (!reference) {
      if (references.fragment_password) {
        secret::wipe(*references.fragment_password);
      }
      return std::move(reference).error();
    }
    NoteReference& parsed = reference.value();
    references.note_ids.push_back(std::move(parsed.note_id));
    if (!warned && parsed.url_server) {
      Result<bool> written =
          warn_server_mismatch(*parsed.url_server, server, ReferenceCommand::Report);
      if (!written) {
        return std::move(written).error();
      }
      warned = written.value();
    }
    if (parsed.fragment && !references.fragment_password) {
      references.fragment_password = std::move(parsed.fragment);
    } else if (parsed.fragment) {
      secret::wipe(*parsed.fragment);
    }
  }
  return references;
}

// The description sent: the user's text and the password line, as present.
std::optional<std::string> compose_description(const std::optional<std::string>& description,
                                               const std::optional<std::string>& password) {
  if (!password) {
    return description;
  }
  if (!description) {
    return "Password: " + *password;
  }
  return *description + "\n\nPassword: " + *password;
}

}  // namespace

asio::awaitable<Status> execute(const std::string& server, std::vector<std::string> note_ids,
                                std::string reason, std::optional<std::string> description,
                                std::optional<std::string> email,
                                std::optional<std::string> password) {
  secret::WipeOnExit wipe_given_password(password);

  if (note_ids.empty()) {
    co_return ErrorChain("At least one note ID must be provided");
  }
  if (text::is_blank(reason)) {
    co_return ErrorChain("Reason cannot be empty");
  }

  Result<References> references = read_references(note_ids, server);
  if (!references) {
    co_return std::move(references).error();
  }
  std::optional<std::string>& fragment_password = references.value().fragment_password;
  secret::WipeOnExit wipe_fragment_password(fragment_password);

  // --password wins over the first fragment; without either, warn and send
  // the report all the same.
  std::optional<std::string> chosen_password;
  secret::WipeOnExit wipe_chosen_password(chosen_password);
  if (password) {
    if (fragment_password) {
      Status noted = output::write_stderr(PASSWORD_OVERRIDE_NOTE);
      if (!noted) {
        co_return noted;
      }
    }
    chosen_password = password;
  } else {
    chosen_password = fragment_password;
  }
  if (!chosen_password) {
    Status warned = output::write_stderr(NO_PASSWORD_WARNING);
    if (!warned) {
      co_return warned;
    }
  }

  models::AbuseReportRequest request;
  request.note_ids = std::move(references.value().note_ids);
  request.reason = std::move(reason);
  request.description = compose_description(description, chosen_password);
  request.reporter_email = std::move(email);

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
