#pragma once
// What one client may make the server hold or do, whatever the protocol version.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sentrel::http {

// Request line and header fields of an HTTP/1.1 request, every field counted however often
// its name repeats, and the decoded header list of an HTTP/2 request (names, values and 32
// bytes per field, trailers included): a browser's cookies fit many times. HTTP/1.1 answers a
// larger head 431; HTTP/2 resets its stream without decoding the rest of it.
inline constexpr std::size_t max_request_head_bytes = 32 * 1024;

// HTTP/2 heads past that limit that one connection may send before it is ended: a client
// with oversized cookies learns of it on the first, while a connection that sends one after
// another is sending compressed bombs.
inline constexpr std::uint32_t max_http2_oversized_heads = 3;

// Streams of one HTTP/2 connection that may be open or still have a handler running: a browser
// rarely has more than a few dozen requests in flight, and a reset stream whose handler still
// runs keeps holding store work, so it keeps counting until the handler ends.
inline constexpr std::uint32_t max_http2_streams = 100;

// Request body memory that one HTTP/2 connection may hold before the server stops reopening
// its flow-control windows: one body at the largest default limit fits. All connections
// together share the process's body budget (ServerSettings::body_budget_bytes).
inline constexpr std::size_t max_http2_buffered_body_bytes = 1024 * 1024;

// Answer bytes that one connection may have queued and not yet written, and all connections
// together, before they read no further request (only bytes a connection owns count: see
// http/send_budget.hpp). One answer may be larger; it is sent, but nothing more is asked for.
inline constexpr std::size_t max_connection_queued_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_process_queued_bytes = 256 * 1024 * 1024;

// Frames that carry no request and no body byte (empty DATA, WINDOW_UPDATE, PRIORITY) that a
// connection may send in a row. A client sends a few of them per request; thousands without
// one request or body byte are a flood that only burns a worker.
inline constexpr std::uint32_t max_http2_frames_without_progress = 1000;

}  // namespace sentrel::http
