#include "commands/contact.hpp"

#include <unistd.h>

#include <utility>

#include "client/client.hpp"
#include "output.hpp"
#include "text/text.hpp"

namespace commands::contact {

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

  client::ApiClient api(server);
  Result<models::ContactResponse> sent = co_await api.contact(std::move(request));
  if (!sent) {
    co_return std::move(sent).error();
  }
  co_return output::write_stdout("Contact message sent successfully!\nMessage: " +
                                 output::shown_on(STDOUT_FILENO, sent.value().message) + "\n");
}

}  // namespace commands::contact
