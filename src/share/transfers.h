#pragma once
// Incoming batches: files and texts that phones and other PCs send, waiting in a private
// staging folder until the user accepts or declines them.
#include <httplib.h>

#include "share/share_routes.h"
#include "share/share_server.h"
#include "share/share_state.h"
#include "share/share_text.h"

namespace qf::share {

// Answers "/api/send" (a file) and "/api/text" (a text) of an authenticated sender.
void receive_upload(Share& share, const httplib::Request& req, httplib::Response& res,
                    const QueryParams& query, const Sender& sender, bool is_text,
                    const RequestHandler::BodyReader& read);

}  // namespace qf::share
