/*
 * Turns each kind of setup failure into a sentence for the user, choosing it by the alternative
 * that the error holds.
 */
#include "vumo/app/node_setup/node_setup_error.hpp"

#include <fmt/format.h>

#include "vumo/services/files.hpp"

namespace vumo::app {

std::string NodeSetupError::display() const {
  struct Visitor {
    std::string operator()(const NoRelease& e) const {
      return fmt::format("there is no published BitNames node for {} on {}", e.os, e.arch);
    }
    std::string operator()(const DownloadFailed& e) const {
      return fmt::format("could not download the node: {}", e.cause);
    }
    std::string operator()(const WrongBuild& e) const {
      return fmt::format("the downloaded file is not the build Vumo expects (wanted {}, got {}). Nothing was installed.",
                         e.wanted, e.got);
    }
    std::string operator()(const WriteFailed& e) const {
      return fmt::format("could not write the node to disk: {}", io_text(e.cause));
    }
  };
  // The visitor needs an overload for every alternative of `value`; a new kind of error does not
  // compile until it has its text here.
  return std::visit(Visitor{}, value);
}

}  // namespace vumo::app
