#pragma once
// Strands of the runtime's executors.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace base {

using ContextStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
// A strand within one of the context's strands: it takes turns with it.
using InnerStrand = boost::asio::strand<ContextStrand>;

// A strand of `executor`. Over the runtime's io_context, or a strand of it,
// the strand holds that executor itself: it answers its properties directly
// (and over the context it fits inside an any_io_executor), where a strand
// over a type-erased executor takes heap blocks for the copies and queries
// of every post and completion that goes through it.
inline boost::asio::any_io_executor make_strand_of(const boost::asio::any_io_executor& executor) {
  if (const auto* context = executor.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(*context);
  if (const auto* strand = executor.target<ContextStrand>())
    return boost::asio::make_strand(*strand);
  return boost::asio::make_strand(executor);
}

}  // namespace base
