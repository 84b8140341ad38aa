/*
 * Builds HTTP/2 frames and HPACK fields byte by byte, sends them over one raw TCP connection and
 * sorts what the server sends back into maps by stream. Nothing is read in the background:
 * read_until calls read_frame, which cuts one frame out of the buffered input and passes it to
 * take. Answers to SETTINGS, PING and DATA, and growth of the send windows, therefore happen only
 * while a test is waiting. The status, header and body lookups report just what has been read so
 * far.
 */
#include "support/raw_h2_client.hpp"

#include <algorithm>

#include <nghttp2/nghttp2.h>

namespace sentrel::testing::h2 {

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The send allowance that the connection and each stream start with, in bytes.
constexpr std::int64_t initial_window = 65535;
constexpr std::size_t max_frame_size = 16384;

// Big-endian; the caller makes sure that four bytes are there. The cast keeps bytes above 0x7f
// from being sign-extended.
std::uint32_t read_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The length field has 24 bits, so the top byte of its u32 is dropped: 5 payload bytes give 00 00
// 05. Neither the type, the stream nor the size is checked, which lets a test build frames that
// break the protocol.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string out = u32(length).substr(1);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += u32(stream);
    out += payload;
    return out;
}

// A value below the prefix's limit fits in the first byte. Otherwise that byte holds the limit and
// the rest follows in groups of seven bits, lowest first, with the high bit set on all but the
// last. With a 7-bit prefix, 300 leaves 300 - 127 = 173, which gives 7f ad 01; 127 itself gives 7f
// 00. `flags` may use only the bits above the prefix.
std::string hpack_integer(std::uint64_t value, int prefix_bits, std::uint8_t flags) {
    const std::uint64_t limit = (1u << prefix_bits) - 1;
    if (value < limit) return std::string(1, static_cast<char>(flags | value));
    std::string out(1, static_cast<char>(flags | limit));
    value -= limit;
    for (; value >= 128; value >>= 7) out += static_cast<char>(value % 128 + 128);
    out += static_cast<char>(value);
    return out;
}

namespace {
// The index bits of `kind` are zero, which means that the name follows as text. The zero flags of
// both lengths mark the strings as not Huffman-coded.
std::string literal(std::uint8_t kind, std::string_view name, std::string_view value) {
    return std::string(1, static_cast<char>(kind)) + hpack_integer(name.size(), 7, 0) + std::string(name) +
           hpack_integer(value.size(), 7, 0) + std::string(value);
}
}  // namespace

std::string hpack_literal(std::string_view name, std::string_view value) { return literal(0x00, name, value); }

std::string hpack_indexed_literal(std::string_view name, std::string_view value) { return literal(0x40, name, value); }

// None of these fields enters the dynamic table, so the head can be sent again on any stream
// without shifting the indexes a test relies on.
std::string request_head(std::string_view method, std::string_view path) {
    return hpack_literal(":method", method) + hpack_literal(":scheme", "http") + hpack_literal(":path", path) +
           hpack_literal(":authority", "localhost");
}

Client::Client(unsigned short port) : tcp_(port) {
    // One inflater serves the whole connection, because the server's header blocks build on the
    // dynamic table left by earlier ones.
    nghttp2_hd_inflate_new(&inflater_);
    tcp_.send(std::string(preface) + frame(SETTINGS, 0, 0));
}

Client::~Client() { nghttp2_hd_inflate_del(inflater_); }

bool Client::send_header_block(std::uint32_t stream, std::string_view block, bool end_stream) {
    std::uint8_t type = HEADERS;
    std::uint8_t flags = end_stream ? END_STREAM : 0;
    // The body runs at least once, so an empty block still sends a HEADERS frame with END_HEADERS.
    // A block of 40000 bytes goes out as 16384, 16384 and 7232, and END_STREAM can only be on the
    // first.
    do {
        const auto piece = block.substr(0, max_frame_size);
        block.remove_prefix(piece.size());
        // The piece is already cut off here, so an empty rest marks the last frame.
        if (!send_frame(type, flags | (block.empty() ? END_HEADERS : 0), stream, piece)) return false;
        type = CONTINUATION;
        flags = 0;
    } while (!block.empty());
    return true;
}

bool Client::send_request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream) {
    return send_header_block(stream, request_head(method, path), end_stream);
}

// Each frame uses up both the connection's window and the stream's. On fresh windows a call for
// 100000 bytes sends three frames of 16384 and one of 16383, then returns 65535. Calling again
// helps only after read_until has taken in a WINDOW_UPDATE.
std::size_t Client::send_data(std::uint32_t stream, std::size_t bytes, bool end_stream) {
    auto& connection = windows_.try_emplace(0, initial_window).first->second;
    // Inserting here leaves the reference above valid, as std::map does not move its elements.
    auto& own = windows_.try_emplace(stream, initial_window).first->second;
    std::size_t sent = 0;
    while (sent < bytes && connection > 0 && own > 0) {
        const auto size = std::min({bytes - sent, max_frame_size, static_cast<std::size_t>(std::min(connection, own))});
        // Set only on the frame that completes `bytes`, so a call cut short by a window leaves the
        // stream open.
        const bool last = end_stream && sent + size == bytes;
        if (!send_frame(DATA, last ? END_STREAM : 0, stream, std::string(size, '\0'))) break;
        connection -= static_cast<std::int64_t>(size);
        own -= static_cast<std::int64_t>(size);
        sent += size;
    }
    return sent;
}

int Client::status(std::uint32_t stream) const {
    const auto found = statuses_.find(stream);
    return found == statuses_.end() ? 0 : found->second;
}

std::optional<std::string> Client::header(std::uint32_t stream, std::string_view name) const {
    const auto head = headers_.find(stream);
    if (head == headers_.end()) return std::nullopt;
    const auto field = head->second.find(name);
    return field == head->second.end() ? std::nullopt : std::optional(field->second);
}

std::string Client::body(std::uint32_t stream) const {
    const auto found = bodies_.find(stream);
    return found == bodies_.end() ? std::string() : found->second;
}

bool Client::ended(std::uint32_t stream) const { return ended_.contains(stream); }

std::optional<std::uint32_t> Client::reset_code(std::uint32_t stream) const {
    const auto found = resets_.find(stream);
    return found == resets_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::uint32_t> Client::peer_setting(std::uint16_t id) const {
    const auto found = settings_.find(id);
    return found == settings_.end() ? std::nullopt : std::optional(found->second);
}

int Client::wait_response(std::uint32_t stream, std::chrono::milliseconds timeout) {
    // A reset stream gets no further response, so it ends the wait too.
    read_until([&] { return ended(stream) || reset_code(stream); }, timeout);
    return status(stream);
}

bool Client::wait_closed(std::chrono::milliseconds timeout) {
    return read_until([&] { return closed_; }, timeout);
}

bool Client::read_frame(std::chrono::milliseconds timeout) {
    // The frame header takes 9 bytes, and the shift drops the type byte to leave the 24-bit
    // length. Frames already buffered are used up before the socket is read, so closed_ is set
    // only when no whole frame is left.
    while (input_.size() < 9 || input_.size() < 9 + (read_u32(input_) >> 8)) {
        const auto chunk = tcp_.receive(timeout);
        if (!chunk) return false;
        if (chunk->empty()) {
            closed_ = true;
            return false;
        }
        input_ += *chunk;
    }
    const std::size_t length = read_u32(input_) >> 8;
    // The mask clears the reserved top bit of the stream id.
    Frame received{static_cast<std::uint8_t>(input_[3]), static_cast<std::uint8_t>(input_[4]),
                   read_u32(input_.substr(5)) & 0x7fffffff, input_.substr(9, length)};
    input_.erase(0, 9 + length);
    take(received);
    return true;
}

void Client::take(const Frame& received) {
    switch (received.type) {
        case SETTINGS:
            // An acknowledgement of the client's own SETTINGS must not be acknowledged in turn.
            if (received.flags & ACK) break;
            // Each entry is a 16-bit id and a 32-bit value.
            for (std::size_t at = 0; at + 6 <= received.payload.size(); at += 6) {
                const auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(received.payload[at]) << 8 |
                                                           static_cast<unsigned char>(received.payload[at + 1]));
                settings_[id] = read_u32(received.payload.substr(at + 2));
            }
            tcp_.send(frame(SETTINGS, ACK, 0));
            break;
        case HEADERS:
        case CONTINUATION: {
            // A field may be split between frames, so decoding waits for END_HEADERS.
            header_block_ += received.payload;
            if (!(received.flags & END_HEADERS)) break;
            auto* in = reinterpret_cast<const std::uint8_t*>(header_block_.data());
            std::size_t left = header_block_.size();
            while (true) {
                nghttp2_nv field;
                int flags = 0;
                const auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
                if (used < 0) break;
                in += used;
                left -= static_cast<std::size_t>(used);
                if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                    const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
                    // Copied, because the inflater's buffers hold the field only until the next
                    // call.
                    const std::string value(reinterpret_cast<const char*>(field.value), field.valuelen);
                    if (name == ":status") statuses_[received.stream] = std::stoi(value);
                    headers_[received.stream][std::string(name)] = value;
                }
                if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                    // Readies the inflater for the next block while keeping its dynamic table.
                    nghttp2_hd_inflate_end_headers(inflater_);
                    break;
                }
                // Without progress or a field, another round would loop forever.
                if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
            }
            header_block_.clear();
            if (received.flags & END_STREAM) ended_[received.stream] = true;
            break;
        }
        case DATA:
            bodies_[received.stream] += received.payload;
            if (received.flags & END_STREAM) ended_[received.stream] = true;
            // Keep the server's windows open: the tests read every byte.
            if (!received.payload.empty()) {
                tcp_.send(frame(WINDOW_UPDATE, 0, 0, u32(static_cast<std::uint32_t>(received.payload.size()))));
                tcp_.send(frame(WINDOW_UPDATE, 0, received.stream, u32(static_cast<std::uint32_t>(received.payload.size()))));
            }
            break;
        case RST_STREAM:
            if (received.payload.size() >= 4) resets_[received.stream] = read_u32(received.payload);
            break;
        case GOAWAY:
            // The error code comes after the four bytes of the last stream id.
            if (received.payload.size() >= 8) goaway_code_ = read_u32(received.payload.substr(4));
            break;
        case WINDOW_UPDATE:
            // A window not used yet starts at its initial size before the increment is added, so
            // an update that comes ahead of the first send_data still counts.
            if (received.payload.size() >= 4)
                windows_.try_emplace(received.stream, initial_window).first->second += read_u32(received.payload) & 0x7fffffff;
            break;
        case PING:
            // The reply has to carry the same payload; a PING with ACK is itself a reply.
            if (!(received.flags & ACK)) tcp_.send(frame(PING, ACK, 0, received.payload));
            break;
        default:
            break;
    }
}

}  // namespace sentrel::testing::h2
