/*
 * Declares the `report` command and carries it out. The parser fills a shared set of plain fields,
 * which become a `Report` once parsing is over; `execute` then checks it, settles the password,
 * reads the references and sends one request for all the notes. Local checks come first, so bad
 * arguments fail before any input is read or anything is sent. The password travels inside the
 * description text.
 */
#include "commands/report.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "commands/opening.hpp"
#include "commands/options.hpp"
#include "commands/secret_input.hpp"
#include "output.hpp"
#include "support/secret.hpp"
#include "text/text.hpp"
#include "transfer_progress.hpp"

namespace commands::report {

namespace {

constexpr const char* NO_PASSWORD_WARNING =
    "\u26a0\ufe0f  WARNING: No password provided. Reports without passwords make it nearly "
    "impossible\n"
    "   for moderators to verify the content. Consider including --password for faster\n"
    "   processing of your report.\n"
    "\n";

// The description sent: the user's text and the password line, as present.
std::optional<secret::Text> compose_description(const std::optional<std::string>& description,
                                                const std::optional<secret::Text>& password) {
  // Tests presence, not content: a description given as "" is still sent, as an empty text.
  if (!password && !description) {
    return std::nullopt;
  }
  secret::Text composed;
  if (description) {
    composed += *description;
  }
  if (password) {
    // "Spam" with password "pw" becomes "Spam", an empty line, then "Password: pw"; without a
    // description the text starts at "Password: ".
    composed += description ? "\n\nPassword: " : "Password: ";
    composed += *password;
  }
  return composed;
}

}  // namespace

// The body of an asio::awaitable starts only when awaited and both parameters are references, so
// the caller must keep them alive until it completes.
asio::awaitable<Status> execute(const std::string& server, const Report& arguments) {
  // `define` does not mark the positional as required, so an empty list has to be caught here.
  if (arguments.note_ids.empty()) {
    co_return ErrorChain("At least one note ID must be provided");
  }
  if (text::is_blank(arguments.reason)) {
    co_return ErrorChain("Reason cannot be empty");
  }

  // --password wins over the first fragment; without either, warn and send
  // the report all the same.
  Result<std::optional<secret::Text>> given =
      password_option(arguments.password, arguments.password_file);
  if (!given) {
    co_return std::move(given).error();
  }
  // Runs after the password option is read: when both are "-" on a pipe, the password takes the
  // first line and the reference the next. A URL the parser refuses gets no context line here.
  Result<Opened> opening = open_note_references(arguments.note_ids, server, ServerUse::SubmitReport,
                                                given.value(), SecretKind::Password, std::nullopt);
  if (!opening) {
    co_return std::move(opening).error();
  }
  // Refers into `opening`, which must outlive it; moving `note_ids` out further down leaves the
  // secret untouched. An empty password counts as present and gives no warning.
  const std::optional<secret::Text>& password = opening.value().secret;
  if (!password) {
    if (Status warned = output::write_stderr(NO_PASSWORD_WARNING); !warned) {
      co_return warned;
    }
  }

  models::AbuseReportRequest request;
  request.note_ids = std::move(opening.value().note_ids);
  request.reason = arguments.reason;
  request.description = compose_description(arguments.description, password);
  request.reporter_email = arguments.email;

  client::ApiClient api(server, output::transfer_progress());
  Result<models::AbuseReportResponse> reported = co_await api.report_abuse(std::move(request));
  if (!reported) {
    co_return std::move(reported).error();
  }
  // The report has already been accepted at this point, so a failing status from here means only
  // that the confirmation could not be written.
  co_return output::write_stdout(
      "\u2713 Abuse report submitted successfully!\n"
      "  Report ID: " +
      output::shown_on(STDOUT_FILENO, reported.value().id) + "\n" +
      "  Message: " + output::shown_on(STDOUT_FILENO, reported.value().message) + "\n");
}

namespace {

// Plain targets for the parser. They cannot tell an option that is missing from one given as "",
// which is why `given` asks the parser for the count.
struct ReportOptions {
  std::vector<secret::Text> note_ids;
  std::string reason;
  std::string description;
  std::string email;
  secret::Text password;
  std::string password_file;
};

std::function<Report()> define(CLI::App& command) {
  // The parser stores references to these fields and writes them after `define` has returned. The
  // returned function shares ownership, so it must be kept until parsing is done.
  auto options = std::make_shared<ReportOptions>();
  command
      .add_option("note_ids", options->note_ids,
                  "Note IDs or URLs to report " + note_reference_example())
      ->type_name("NOTE_IDS");
  add_text_option(command, "-r,--reason", options->reason, "REASON", "Reason for the report")
      ->required();
  add_text_option(command, "-d,--description", options->description, "DESCRIPTION",
                  "Detailed description");
  add_text_option(command, "-e,--email", options->email, "EMAIL", "Your email (optional)");
  add_text_option(command, "-p,--password", options->password, "PASSWORD",
                  "Password to decrypt the note (highly recommended for verification)");
  add_password_file_option(command, options->password_file);
  command.footer(REFERENCE_FROM_STANDARD_INPUT);
  return [&command, options]() {
    return Report{options->note_ids,
                  options->reason,
                  given(command, "--description", options->description),
                  given(command, "--email", options->email),
                  given(command, "--password", options->password),
                  given(command, "--password-file", options->password_file)};
  };
}

// Every reference is listed, since any of them may be a URL with a password in its fragment. The
// password file is left out: its argument is a path, not the password.
SecretWords secrets(const Report& report) {
  SecretWords words;
  words.references.assign(report.note_ids.begin(), report.note_ids.end());
  if (report.password) {
    words.values.push_back(*report.password);
  }
  return words;
}

}  // namespace

const Command& row() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const Command REPORT =
      command_row<Report, define, execute, secrets>("report", "Report abuse");
  return REPORT;
}

}  // namespace commands::report
