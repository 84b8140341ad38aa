#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "endpoint.hpp"
#include "vantor_logger/otlp.hpp"

namespace vantor_logger::otlp {

// A provider whose exporter sends to `endpoint`; an endpoint that cannot be used gives an
// error of kind `failure`.
template <typename Provider>
std::expected<std::shared_ptr<Provider>, LoggingError> new_provider(std::string_view endpoint, Resource resource,
                                                                    LoggingError::Kind failure) {
    auto channel = channel_for(endpoint);
    if (!channel) return std::unexpected(LoggingError(failure, channel.error()));
    return std::make_shared<Provider>(std::make_unique<typename Provider::Impl>(*channel, std::move(resource)));
}

}  // namespace vantor_logger::otlp
