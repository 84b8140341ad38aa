/*
 * Builds the scrape text as one growing string: calls append to text_ in order and nothing is
 * taken back, so a caller must write a family before its samples. Samples share sample_head, which
 * writes everything up to the value, including the space before it; the caller then adds the
 * number and the line feed that ends the sample.
 */
#include "metrics/exposition.hpp"

#include <cmath>

#include <fmt/format.h>

namespace sentrel::metrics {
namespace {

// Label values escape backslash, double quote and line feed; HELP texts backslash and line feed.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// fmt writes infinity as "inf", so both infinities are spelled out here; a finite value gets the
// shortest text that reads back as the same double, such as 0.0025.
std::string number_text(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

}  // namespace

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    append_escaped(text_, help, false);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void Exposition::sample_head(std::string_view name, std::string_view suffix, Labels labels, const Label* extra) {
    text_ += name;
    text_ += suffix;
    // Braces go only when there is neither a label nor an extra one: a histogram without labels
    // still needs them for le.
    if (labels.size() == 0 && !extra) {
        text_ += ' ';
        return;
    }
    text_ += '{';
    bool first = true;
    const auto append = [&](const Label& label) {
        if (!first) text_ += ',';
        first = false;
        text_ += label.first;
        text_ += "=\"";
        append_escaped(text_, label.second, true);
        text_ += '"';
    };
    for (const Label& label : labels) append(label);
    if (extra) append(*extra);
    text_ += "} ";
}

void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
    sample_head(name, "", labels);
    text_ += fmt::format("{}\n", value);
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
    sample_head(name, "", labels);
    text_ += number_text(value);
    text_ += '\n';
}

void Exposition::histogram(std::string_view name, Labels labels, const HistogramSnapshot& snapshot) {
    for (std::size_t i = 0; i < duration_bounds_seconds.size(); ++i) {
        // Label holds views, so the bound's text needs a variable that outlives le.
        const std::string bound = number_text(duration_bounds_seconds[i]);
        const Label le{"le", bound};
        sample_head(name, "_bucket", labels, &le);
        text_ += fmt::format("{}\n", snapshot.cumulative[i]);
    }
    // This bucket repeats count, which includes observations above the last bound: for 3 ms, 4 ms
    // and 12 s, le="10" shows 2 and +Inf shows 3.
    const Label infinite{"le", "+Inf"};
    sample_head(name, "_bucket", labels, &infinite);
    text_ += fmt::format("{}\n", snapshot.count);
    sample_head(name, "_sum", labels);
    text_ += number_text(snapshot.sum_seconds);
    text_ += '\n';
    sample_head(name, "_count", labels);
    text_ += fmt::format("{}\n", snapshot.count);
}

}  // namespace sentrel::metrics
