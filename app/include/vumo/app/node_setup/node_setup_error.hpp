#pragma once
// The failure of installing the managed node.

#include <string>
#include <system_error>
#include <variant>

namespace vumo::app {

struct NodeSetupError {
  struct NoRelease {
    std::string os;
    std::string arch;
  };
  struct DownloadFailed {
    std::string cause;  // the HTTP client's text
  };
  struct WrongBuild {
    std::string wanted;
    std::string got;
  };
  struct WriteFailed {
    std::error_code cause;
  };
  std::variant<NoRelease, DownloadFailed, WrongBuild, WriteFailed> value;

  std::string display() const;
};

}  // namespace vumo::app
