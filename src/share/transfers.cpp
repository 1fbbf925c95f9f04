#include "share/transfers.h"

namespace qf::share {

void receive_upload(Share&, const httplib::Request&, httplib::Response& res, const QueryParams&,
                    const Sender&, bool, const RequestHandler::BodyReader&) {
  respond_text(res, 404, "Not found");
}

}  // namespace qf::share
