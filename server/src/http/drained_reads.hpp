#pragma once
// A receive buffer whose reads remember when they drained the socket.
//
// Asio tries a read on the socket at once when it starts, and marks the socket as drained only
// at end of file. Between the requests of a keep-alive connection the next request has seldom
// arrived when the read starts, so that first try finds nothing: one empty receive per answer.
// A read into a DrainedReadBuffer that comes back short (fewer bytes than the buffer offered)
// tells the reactor that the socket is drained, as the kernel just said: the next read waits
// for the socket's next event instead of trying first. Nothing can be missed: every byte that
// arrives after the drain raises an event, and an event with no read waiting makes the next read
// try at once again. Only the reads that opt in change; TLS reads through its own buffers.

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/beast/core/buffers_prefix.hpp>

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "drained reads are written for Asio's reactor (epoll)"
#endif

namespace sentrel::http {

// One buffer, as a buffer sequence of one.
class DrainedReadBuffer {
public:
    explicit DrainedReadBuffer(boost::asio::mutable_buffer buffer) noexcept : buffer_(buffer) {}
    const boost::asio::mutable_buffer* begin() const noexcept { return &buffer_; }
    const boost::asio::mutable_buffer* end() const noexcept { return &buffer_ + 1; }

private:
    boost::asio::mutable_buffer buffer_;
};

namespace detail {

// Asio's receive operation, but for the rule of when the socket is drained.
template <class Buffers>
class DrainedReceive : public boost::asio::detail::reactor_op {
public:
    DrainedReceive(const boost::system::error_code& success_ec, boost::asio::detail::socket_type socket,
                   boost::asio::detail::socket_ops::state_type state, const Buffers& buffers,
                   boost::asio::socket_base::message_flags flags, func_type complete)
        : reactor_op(success_ec, &DrainedReceive::perform_receive, complete),
          socket_(socket),
          state_(state),
          buffers_(buffers),
          flags_(flags) {}

private:
    static status perform_receive(reactor_op* base) {
        auto* self = static_cast<DrainedReceive*>(base);
        namespace asio_detail = boost::asio::detail;
        asio_detail::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers> buffers(self->buffers_);
        const bool stream = (self->state_ & asio_detail::socket_ops::stream_oriented) != 0;
        if (!asio_detail::socket_ops::non_blocking_recv(self->socket_, buffers.buffers(), buffers.count(),
                                                        self->flags_, stream, self->ec_, self->bytes_transferred_))
            return not_done;
        // A short read of a stream took all there was: end of file, an error, or simply less.
        return stream && self->bytes_transferred_ < buffers.total_size() ? done_and_exhausted : done;
    }

    boost::asio::detail::socket_type socket_;
    boost::asio::detail::socket_ops::state_type state_;
    Buffers buffers_;
    boost::asio::socket_base::message_flags flags_;
};

}  // namespace detail
}  // namespace sentrel::http

// Asio's receive operation takes its perform step from this base; a read into the buffer,
// directly or through Beast's stream (which hands a prefix of it on), takes the one above.
namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<sentrel::http::DrainedReadBuffer>
    : public sentrel::http::detail::DrainedReceive<sentrel::http::DrainedReadBuffer> {
    using DrainedReceive::DrainedReceive;
};

template <>
class reactive_socket_recv_op_base<boost::beast::buffers_prefix_view<sentrel::http::DrainedReadBuffer>>
    : public sentrel::http::detail::DrainedReceive<boost::beast::buffers_prefix_view<sentrel::http::DrainedReadBuffer>> {
    using DrainedReceive::DrainedReceive;
};

}  // namespace boost::asio::detail
