#pragma once
// What the Share page shows, in one answer: the switch, this PC's address and pairing link
// with its QR code, the phones, the nearby PCs, the batches waiting, the outbox, the history.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "share/share_state.h"

namespace qf::share {

// Page command. Renews an expired pairing code and drops outbox items a day old; writes nothing.
nlohmann::ordered_json share_get(Share& share);

// This PC's IPv4 address on the local network, learnt from the routing table without sending
// anything; "127.0.0.1" without a network.
std::string lan_address();

// The text as a QR code (level M, the smallest version that holds it) drawn as an SVG
// document; empty when no version holds it.
std::string pairing_qr_svg(std::string_view text);

}  // namespace qf::share
