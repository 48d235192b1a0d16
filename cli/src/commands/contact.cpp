#include "contact.hpp"

#include <unistd.h>

#include <utility>

#include "../client/client.hpp"
#include "../output/output.hpp"
#include "../text/text.hpp"

namespace commands::contact {

asio::awaitable<Status> execute(const std::string& server, std::string name, std::string email,
                                std::string subject, std::string message) {
  if (text::is_blank(name)) {
    co_return ErrorChain("Name cannot be empty");
  }
  if (text::is_blank(email)) {
    co_return ErrorChain("Email cannot be empty");
  }
  if (text::is_blank(subject)) {
    co_return ErrorChain("Subject cannot be empty");
  }
  if (text::is_blank(message)) {
    co_return ErrorChain("Message cannot be empty");
  }

  models::ContactRequest request;
  request.name = std::move(name);
  request.email = std::move(email);
  request.subject = std::move(subject);
  request.message = std::move(message);

  client::ApiClient api(server);
  Result<models::ContactResponse> sent = co_await api.contact(std::move(request));
  if (!sent) {
    co_return std::move(sent).error();
  }
  co_return output::write_stdout("Contact message sent successfully!\nMessage: " +
                                 output::shown_on(STDOUT_FILENO, sent.value().message) + "\n");
}

}  // namespace commands::contact
