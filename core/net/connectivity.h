#pragma once
// Whether this machine reaches the public internet right now: two probes at
// once, the first answer that is not an error decides.

#include <boost/asio/awaitable.hpp>

#include "core/net/http_transport.h"

namespace net {

// True as soon as one probe answers with a status from 200 to 399; false
// once both failed, at the latest after the probe limit. Never fails.
boost::asio::awaitable<bool> is_online(net::Client client);

}  // namespace net
