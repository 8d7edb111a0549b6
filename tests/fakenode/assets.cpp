// Files served to plain GET requests, as a release server serves a download.

#include <fstream>
#include <iterator>

#include "fake_node.hpp"

namespace vumo::fake {
namespace {


}  // namespace

// Handles the control calls about assets. An empty optional means the method is not one of these,
// so FakeNode::control goes on to its own names; bad parameters come back as an error inside the
// optional.
std::optional<Result<Value, MethodError>> asset_control(FakeNode& node, const std::string& method,
                                                        const Value& params) {
  if (method == "fake_asset_requests") return Value(node.asset_requests);
  if (method != "fake_asset") return std::nullopt;
  if (!params.is_object() || !params.contains("path") || !params["path"].is_string())
    return Unexpected(invalid_params("fake_asset needs {\"path\": …}"));
  Asset asset;
  // A file wins over body_hex when both are given.
  if (params.contains("file") && params["file"].is_string()) {
    std::ifstream in(params["file"].get<std::string>(), std::ios::binary);
    if (!in) return Unexpected(invalid_params("fake_asset cannot read the file"));
    asset.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (params.contains("body_hex") && params["body_hex"].is_string()) {
    // Two digits make one byte, so "4869" gives "Hi"; an odd last digit is ignored.
    const auto& hex = params["body_hex"].get_ref<const std::string&>();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      asset.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  // Only a literal false clears this; asset_answer then sends the body chunked.
  asset.sized = !(params.contains("sized") && params["sized"] == false);
  if (params.contains("status") && params["status"].is_number_unsigned())
    asset.status = params["status"].get<unsigned>();
  // Stated apart from the body, so a test can announce a length that differs from what is sent.
  if (params.contains("content_length") && params["content_length"].is_number_unsigned())
    asset.content_length = params["content_length"].get<std::uint64_t>();
  if (params.contains("headers") && params["headers"].is_object())
    for (auto it = params["headers"].begin(); it != params["headers"].end(); ++it)
      if (it.value().is_string()) asset.headers.emplace_back(it.key(), it.value().get<std::string>());
  // Posting the same path again replaces the earlier asset.
  node.assets[params["path"].get<std::string>()] = std::move(asset);
  return Value(true);
}

// Empty for anything but a GET of an exactly matching path, which lets handle go on to read the
// request as a call.
std::optional<HttpOut> asset_answer(FakeNode& node, const HttpIn& in) {
  if (in.http_method != "GET") return std::nullopt;
  auto it = node.assets.find(in.path);
  if (it == node.assets.end()) return std::nullopt;
  const Asset& asset = it->second;
  HttpOut out;
  out.status = asset.status;
  out.content_type = "application/octet-stream";
  out.body = asset.body;
  out.chunked = !asset.sized;
  out.content_length = asset.content_length;
  out.headers = asset.headers;
  // Recorded only when an asset is served, and here rather than in the node's call log.
  node.asset_requests.push_back(in.path);
  return out;
}

}  // namespace vumo::fake
