/*
 * Gathers the rows of the five commands into one static array, built on the first call, in a fixed
 * order.
 */
#include "commands/command.hpp"
#include "commands/contact.hpp"
#include "commands/create.hpp"
#include "commands/delete.hpp"
#include "commands/report.hpp"
#include "commands/view.hpp"

namespace commands {

std::span<const Command> command_table() {
  static const Command TABLE[] = {
      create::row(), view::row(), report::row(), delete_::row(), contact::row(),
  };
  return TABLE;
}

}  // namespace commands
