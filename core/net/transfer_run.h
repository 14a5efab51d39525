#pragma once
// A transfer composed of parts: a source (client, request and the rule every
// redirect hop must pass), a sink, and validators, run on the event loop.
// The body goes to the sink piece by piece; after the last one the sink
// flushes, the validators look at the whole, and only then does the sink
// place it (a file is renamed onto its target). Whatever fails, the sink
// discards what it holds.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_request.h"
#include "core/net/http_transport.h"
#include "core/net/transfer_parts.h"
#include "core/net/transfer_sinks.h"

namespace net {

struct Source {
  net::Client client;
  // Method, URL, headers, body, time limits and the cancel flag.
  net::Request request;
  // Every redirect target must pass it before it is asked; none: any the client allows.
  std::function<Result<void>(std::string_view)> hop_rule;
};

struct Landed {
  net::Response response;
  std::uint64_t bytes = 0;
  std::string digest;  // the sink's, "" without one
};

boost::asio::awaitable<std::expected<Landed, Stop>> run(Source source, Sink& sink,
                                                        std::vector<Check*> checks);

}  // namespace net
