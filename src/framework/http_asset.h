#pragma once
// Answers an HTTP request for a file of the asset scope; shared by the page harness and the
// desktop's loopback asset server. Internal to quillfern_framework_http.
#include <string_view>

#include <httplib.h>

namespace qf::framework {

// `segment` is the request's one percent-encoded path segment.
void answer_asset(const httplib::Request& req, httplib::Response& res, std::string_view segment);

}  // namespace qf::framework
