#pragma once

#include "vantor_logger/subscriber.hpp"

namespace vantor_logger {

// The installed subscriber, or null before one is installed.
const Subscriber* global_subscriber();

}  // namespace vantor_logger
