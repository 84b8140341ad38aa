#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "endpoint.hpp"
#include "vantor_logger/otlp.hpp"

namespace vantor_logger::otlp {

// An `Exporter` (built from a channel and the resource) that sends to `endpoint`, as the
// provider interface `Interface`; the error says why the endpoint cannot be used.
template <typename Interface, typename Exporter>
std::expected<std::unique_ptr<Interface>, std::string> new_exporter(std::string_view endpoint, Resource resource) {
    auto channel = channel_for(endpoint);
    if (!channel) return std::unexpected(std::move(channel.error()));
    return std::make_unique<Exporter>(*channel, std::move(resource));
}

}  // namespace vantor_logger::otlp
