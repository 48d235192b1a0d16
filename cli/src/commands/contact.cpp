/*
 * Sends a contact message: the parsed options become a Contact, whose fields are checked for
 * blanks and copied into a request for the API client. row() binds define, execute and secrets
 * together as template arguments of command_row. A blank field or a failed request ends the
 * command with an error before the success text is written.
 */
#include "commands/contact.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

#include "client/client.hpp"
#include "commands/options.hpp"
#include "output.hpp"
#include "text/text.hpp"
#include "transfer_progress.hpp"

namespace commands::contact {

// Both parameters are references, so the caller must keep them alive until the coroutine finishes.
// The first blank field, in the order name, email, subject, message, decides the error, and no
// client is built then.
asio::awaitable<Status> execute(const std::string& server, const Contact& arguments) {
  if (text::is_blank(arguments.name)) {
    co_return ErrorChain("Name cannot be empty");
  }
  if (text::is_blank(arguments.email)) {
    co_return ErrorChain("Email cannot be empty");
  }
  if (text::is_blank(arguments.subject)) {
    co_return ErrorChain("Subject cannot be empty");
  }
  if (text::is_blank(arguments.message)) {
    co_return ErrorChain("Message cannot be empty");
  }

  models::ContactRequest request;
  request.name = arguments.name;
  request.email = arguments.email;
  request.subject = arguments.subject;
  request.message = arguments.message;

  client::ApiClient api(server, output::transfer_progress());
  Result<models::ContactResponse> sent = co_await api.contact(std::move(request));
  if (!sent) {
    co_return std::move(sent).error();
  }
  co_return output::write_stdout("Contact message sent successfully!\nMessage: " +
                                 output::shown_on(STDOUT_FILENO, sent.value().message) + "\n");
}

namespace {

// Parsing fills the options after this function has returned. The lambda's shared pointer keeps
// their storage alive, and calling it before parsing would give empty fields.
std::function<Contact()> define(CLI::App& command) {
  auto options = std::make_shared<Contact>();
  add_text_option(command, "-n,--name", options->name, "NAME", "Your name")->required();
  add_text_option(command, "-e,--email", options->email, "EMAIL", "Your email")->required();
  add_text_option(command, "-s,--subject", options->subject, "SUBJECT", "Subject")->required();
  add_text_option(command, "-m,--message", options->message, "MESSAGE", "Message")->required();
  return [options]() { return *options; };
}

SecretWords secrets(const Contact&) {
  return {};
}

}  // namespace

const Command& row() {
  static const Command CONTACT =
      command_row<Contact, define, execute, secrets>("contact", "Send a contact form message");
  return CONTACT;
}

}  // namespace commands::contact
