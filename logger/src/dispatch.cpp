// The process-wide subscriber and the entry points that hand events to it.

#include "dispatch.hpp"

#include <atomic>

#include "vantor_logger/debug_text.hpp"
#include "vantor_logger/logger.hpp"
#include "vantor_logger/subscriber.hpp"

namespace vantor_logger {
namespace {

// Set once and never freed: events may be logged until the process ends.
std::atomic<const Subscriber*> installed{nullptr};

}  // namespace

std::expected<void, std::string> set_global_default(std::unique_ptr<const Subscriber> subscriber) {
    const Subscriber* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) {
        return std::unexpected("a global default subscriber has already been set");
    }
    subscriber.release();
    return {};
}

const Subscriber* global_subscriber() { return installed.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
    const Subscriber* current = global_subscriber();
    return current && current->enabled(level, target);
}

void write_event(Level level, std::string_view target, const std::source_location& where,
                 std::string_view fn_name, Fields fields, std::string_view message) {
    const Subscriber* current = global_subscriber();
    if (!current) return;
    const Event event{std::chrono::system_clock::now(), level, target, where, fn_name, fields, message};
    current->on_event(event, current_spans());
}

namespace detail {

std::string escaped_message_text(std::string_view text) {
    std::string out;
    append_escaped(out, text, Quoting::Bare);
    return out;
}

}  // namespace detail
}  // namespace vantor_logger
