/*
 * Turns a text of directives into a list sorted by target length and picks from it the threshold
 * for an event's target. parse reads and sorts once; enabled only scans the list and relies on
 * that order, so the two must change together. Level names are matched without regard to case,
 * targets exactly.
 */
#include "filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

namespace vantor_logger {
namespace {

std::string lowercase(std::string_view text) {
    std::string out(text);
    // tolower is undefined for most negative values, so the bytes pass as unsigned char.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<LevelFilter::Threshold> LevelFilter::parse_threshold(std::string_view text) {
    const std::string name = lowercase(text);
    if (name == "trace") return Threshold::Trace;
    if (name == "debug") return Threshold::Debug;
    if (name == "info") return Threshold::Info;
    if (name == "warn") return Threshold::Warn;
    if (name == "error") return Threshold::Error;
    if (name == "off") return Threshold::Off;
    return std::nullopt;
}

LevelFilter LevelFilter::parse(std::string_view directives) {
    LevelFilter filter;
    std::size_t start = 0;
    // Equality is let in for the empty piece after a final comma; start then becomes size + 1 and
    // the loop ends.
    while (start <= directives.size()) {
        std::size_t end = directives.find(',', start);
        if (end == std::string_view::npos) end = directives.size();
        const std::string_view directive = trim(directives.substr(start, end - start));
        start = end + 1;
        if (directive.empty()) continue;

        const std::size_t equals = directive.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_threshold(directive)) {
                filter.directives_.push_back({"", *level});
                continue;
            }
            // A bare word that is no level names a target enabled at every level.
            filter.directives_.push_back({std::string(directive), Threshold::Trace});
            filter.named_targets_.emplace_back(directive);
            continue;
        }
        const auto level = parse_threshold(trim(directive.substr(equals + 1)));
        const std::string_view target = trim(directive.substr(0, equals));
        if (!level || target.empty()) {
            std::fputs(fmt::format("warning: ignoring invalid log filter directive `{}`\n", directive).c_str(), stderr);
            continue;
        }
        filter.directives_.push_back({std::string(target), *level});
        filter.named_targets_.emplace_back(target);
    }
    // Reached for an empty text and also when each directive was invalid: errors are then shown
    // for every target.
    if (filter.directives_.empty()) filter.directives_.push_back({"", Threshold::Error});
    // Later directives for the same target override earlier ones; stable sort keeps that order.
    std::ranges::stable_sort(filter.directives_, [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    return filter;
}

std::vector<std::string> LevelFilter::targets() const { return named_targets_; }

bool LevelFilter::enabled(Level level, std::string_view target) const {
    const Directive* chosen = nullptr;
    for (const Directive& directive : directives_) {
        // Matches of the same length are the same text, so scanning on through that length lets
        // the later one win: with `a=info,a=debug`, debug holds. A shorter target ends the search.
        if (chosen && directive.target.size() < chosen->target.size()) break;
        // A plain text prefix: `net` also covers `network`, and the empty target covers
        // everything.
        if (target.starts_with(directive.target)) chosen = &directive;
    }
    // Compares by number, so Level's numbering must agree with Threshold's, where Trace is 0 and
    // Error is 4.
    return chosen && chosen->minimum != Threshold::Off &&
           static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(chosen->minimum);
}

}  // namespace vantor_logger
