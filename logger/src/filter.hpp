#pragma once
// The level filter: comma-separated directives, each a level for every target or
// `target=level` for the targets that start with that text. The longest matching target wins.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantor_logger/logger.hpp"

namespace vantor_logger {

class LevelFilter {
public:
    // Directives that cannot be read are skipped with a warning on standard error.
    static LevelFilter parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const;
    // The targets that the directives name, in the order given.
    std::vector<std::string> targets() const;

private:
    // The lowest level shown, or Off.
    enum class Threshold : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

    struct Directive {
        std::string target;  // empty: every target
        Threshold minimum;
    };

    static std::optional<Threshold> parse_threshold(std::string_view text);
    std::vector<Directive> directives_;  // longest target first
    std::vector<std::string> named_targets_;
};

}  // namespace vantor_logger
