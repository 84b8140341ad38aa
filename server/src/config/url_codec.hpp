#pragma once
// URLs in configuration records: read from a text that must parse as an absolute URL, shown
// component by component with the password masked.

#include <boost/url/url.hpp>

#include "sentrel_client/codec/value.hpp"

namespace sentrel_client::codec {

template <>
struct ValueCodec<boost::urls::url> {
    static Decoded<void> decode(Reader& reader, boost::urls::url& out);
    static void write_json(std::string& out, const boost::urls::url& value);
    static DebugValue debug(const boost::urls::url& value);
};

}  // namespace sentrel_client::codec
