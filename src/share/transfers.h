#pragma once
// Incoming batches: files and texts that phones and other PCs send wait in a private staging
// folder beside the received-files folder (same file system, mode 0700) until the user accepts
// or declines them. Nothing received is lost and nothing in Downloads is ever overwritten.
#include <string>

#include <httplib.h>

#include "common/result.h"
#include "share/share_routes.h"
#include "share/share_server.h"
#include "share/share_state.h"
#include "share/share_text.h"

namespace qf::share {

// Answers "/api/send" (a file) and "/api/text" (a text) of an authenticated sender. An item of
// a batch this PC ended while it arrived is refused with why, as the upload it cut was.
void receive_upload(Share& share, const httplib::Request& req, httplib::Response& res,
                    const QueryParams& query, const Sender& sender, bool is_text,
                    const RequestHandler::BodyReader& read);

// Moves a waiting batch into the received-files folder, puts its texts on the clipboard and
// its files in the gallery. Result: the "Got ..." sentence. A staged file that no longer holds
// what arrived (changed or removed while the batch waited) is left out, and the sentence names
// it; when that leaves nothing saved, the sentence is the failure. A failure to move puts the
// batch back to waiting with the files not yet moved, where a second try finds them.
Result<std::string> accept_transfer(Share& share, const std::string& id);

// Page command: accept or decline a batch; "always" trusts the sending phone from now on.
Result<std::string> share_answer(Share& share, const std::string& id, bool accept, bool always);

// What a batch holds, in a few words ("a photo and some text").
std::string transfer_summary(const Transfer& transfer);

// The staging folder of incoming batches: ".quillfern-incoming" beside the received-files
// folder. Empty when there is no Downloads or home folder.
fs::path staging_root(Share& share);

// Removes batch folders that no transfer owns (start-up: transfers live in memory only).
void sweep_staging(Share& share);

// Received names fit the file system's 255 bytes with room for " (n)": cut at a character,
// keeping a short extension.
std::string fit_name(const std::string& name);

}  // namespace qf::share
