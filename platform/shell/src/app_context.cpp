/*
 * Builds the fixed description of the program that the shell reads before it opens a window:
 * names, version, window sizes, policy directives, page files and icon. app_context fills one
 * AppContext from built-in constants and runs two of them, the development page's address and the
 * version, through strict parsers. Each parser returns a value or a sentence saying what is wrong,
 * and the first failure ends the build, its text passed up with a prefix naming the part. The
 * parsers share no state and work on views into the caller's text, copying what they keep.
 */
#include "vumo/platform/app_context.hpp"

#include <charconv>

#include <fmt/format.h>

#include "vumo/app/storage/credentials.hpp"
#include "vumo/platform/shell.hpp"

namespace vumo::platform {

namespace {

// Reads one of the three version numbers, with `what` naming it in the error text. "0" and "10"
// pass; "", "01" and "3x" are refused, each with its own reason.
Result<std::uint64_t, std::string> version_number(std::string_view part, std::string_view what) {
  if (part.empty()) return Unexpected(fmt::format("the {} version is empty", what));
  if (part.size() > 1 && part.front() == '0') return Unexpected(fmt::format("the {} version has a leading zero", what));
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // Asked before the general check, since a number too big for 64 bits also sets ec and would
  // otherwise be reported as not a number.
  if (ec == std::errc::result_out_of_range) return Unexpected(fmt::format("the {} version is too large", what));
  // from_chars stops at the first character it cannot use without calling that an error: for "3x"
  // ec is clear, but end points at the x. Comparing end with the end of the part catches it.
  if (ec != std::errc{} || end != part.data() + part.size())
    return Unexpected(fmt::format("the {} version `{}` is not a number", what, part));
  return n;
}

// Dot-separated identifiers of letters, digits and hyphens; numeric ones without leading zeros
// in the pre-release part.
bool identifiers_valid(std::string_view text, bool numeric_leading_zero_allowed) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // For "rc.1" the first round takes "rc" (dot at 2) and the next starts at 3 and takes "1".
    // After a trailing dot, start equals the text's length, which substr allows; the identifier is
    // then empty and refused.
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!digit && !letter) return false;
      numeric = numeric && digit;
    }
    // A single "0" passes and "01" does not, while "0a" passes because its letter makes it not
    // numeric.
    if (numeric && !numeric_leading_zero_allowed && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<DevelopmentServer, std::string> parse_development_server(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return Unexpected(fmt::format("`{}` is not a URL", url));
  DevelopmentServer server;
  server.scheme = std::string(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  server.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon is the one before the port, so a bracketed IPv6 host keeps its own:
  // "[::1]:8080" gives the host "[::1]", brackets included.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Unexpected(fmt::format("`{}` names no host and port", url));
  server.host = std::string(authority.substr(0, colon));
  const std::string_view port = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), server.port);
  // Port 0 is refused along with text that is no number, has something after the digits or does
  // not fit the field.
  if (ec != std::errc{} || end != port.data() + port.size() || server.port == 0)
    return Unexpected(fmt::format("`{}` has no usable port", url));
  return server;
}

}  // namespace

// Cuts the text from the back: build metadata first, then the pre-release part, and what is left
// must be three numbers. "1.2.3-rc.1+a-b" gives build "a-b", pre-release "rc.1" and the numbers 1,
// 2 and 3.
Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core_part = text;
  // The plus is looked for before the hyphen because build metadata may hold hyphens: in
  // "1.2.3+a-b" the other order would take "b" for a pre-release part.
  if (const std::size_t plus = core_part.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core_part.substr(plus + 1));
    core_part = core_part.substr(0, plus);
    if (!identifiers_valid(v.build, true)) return Unexpected(fmt::format("`{}`: the build metadata is not valid", text));
  }
  if (const std::size_t dash = core_part.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core_part.substr(dash + 1));
    core_part = core_part.substr(0, dash);
    if (!identifiers_valid(v.pre_release, false))
      return Unexpected(fmt::format("`{}`: the pre-release part is not valid", text));
  }
  const std::size_t first = core_part.find('.');
  // npos is passed on rather than searched from: npos + 1 wraps to 0, and the search would begin
  // again at the start.
  const std::size_t second = first == std::string_view::npos ? first : core_part.find('.', first + 1);
  if (second == std::string_view::npos || core_part.find('.', second + 1) != std::string_view::npos)
    return Unexpected(fmt::format("`{}` is not MAJOR.MINOR.PATCH", text));
  auto wrap = [&](std::string reason) { return fmt::format("`{}`: {}", text, reason); };
  auto major = version_number(core_part.substr(0, first), "major");
  if (!major) return Unexpected(wrap(major.error()));
  auto minor = version_number(core_part.substr(first + 1, second - first - 1), "minor");
  if (!minor) return Unexpected(wrap(minor.error()));
  auto patch = version_number(core_part.substr(second + 1), "patch");
  if (!patch) return Unexpected(wrap(patch.error()));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Takes over the page files and returns the finished context. An error here means that a built-in
// constant does not parse; run_shell then prints it and exits before GTK is started.
Result<AppContext, std::string> app_context(AssetTable assets) {
  // Every field named, in order: the ones filled further down start empty.
  AppContext ctx{.product_name = std::string(kProductName),
                 .main_binary_name = "vumo",
                 .version = std::string(kAppVersion),
                 .identifier = std::string(app::kAppIdentifier),
                 .windows = {},
                 .security_policy = {},
                 .development_server = {},
                 .frontend_dist = "../dist",
                 .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                  "icons/icon.ico"},
                 .licence = "MIT",
                 .package = {},
                 .default_window_icon = {window_icon_rgba()},
                 .assets = std::move(assets),
                 .check_grant = &check_operation};

  WindowSettings main;
  main.label = std::string(kMainWindowLabel);
  main.title = std::string(kProductName);
  main.size = {kWindowWidth, kWindowHeight};
  main.min_size = WindowSize{kWindowMinWidth, kWindowMinHeight};
  ctx.windows.push_back(std::move(main));

  for (std::string_view directive : fixed_policy_directives()) ctx.security_policy.emplace_back(directive);
  // Parsed in each build, also where the page comes from the program itself, so a malformed
  // address stops a release build too.
  auto server = parse_development_server(kDevelopmentPageUrl);
  if (!server) return Unexpected("the development server's address: " + server.error());
  ctx.development_server = std::move(*server);

  auto version = parse_semantic_version(kAppVersion);
  if (!version) return Unexpected("the version: " + version.error());
  ctx.package = PackageInfo{std::string(kProductName), std::move(*version), "The Vumo developers",
                            "BitNames-native crypto workbench and P2P chat", "vumo"};
  return ctx;
}

}  // namespace vumo::platform
