/*
 * Turns JSON text, or a tree nlohmann already holds, into the program's own Value tree. For text,
 * parse feeds nlohmann's event parser through an iterator that logs characters in a Tracker, and
 * the Builder reads that Tracker to stamp values and errors with line and column. Open containers
 * wait on a stack and join their parent when they close; a value that arrives while the stack is
 * empty becomes the root. Trees from nlohmann go through the recursive convert instead and get no
 * positions.
 */
#include <nlohmann/json.hpp>

#include <iterator>
#include <optional>

#include "json/value.h"

namespace json {
namespace {

// Follows the parser through the text: the position of the last character
// it has taken, and of the one before.
struct Tracker {
    Position current{1, 0};
    Position previous{1, 0};
    char last = '\0';

    void take(char c) {
        previous = current;
        // A newline counts as the last column of its own line, and the line advances with the
        // character after it: "[", newline, "1" stand at 1:1, 1:2 and 2:1.
        if (last == '\n') {
            ++current.line;
            current.column = 1;
        } else {
            ++current.column;
        }
        last = c;
    }
};

// An input iterator that reports every character read to its tracker.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    TrackingIterator(const char* at, Tracker* tracker) : at_(at), tracker_(tracker) {}

    // Reading is what reports, so each character must be dereferenced once; a second read would
    // count it twice. Copies of the iterator share one tracker through the pointer.
    char operator*() const {
        tracker_->take(*at_);
        return *at_;
    }
    TrackingIterator& operator++() {
        ++at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++at_;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    Tracker* tracker_;
};

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string with_position(std::string message, Position at) {
    return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// Builds the value tree from the parser's events.
class Builder {
public:
    explicit Builder(const Tracker& tracker) : tracker_(tracker) {}

    bool null() { return add(Value(nullptr), tracker_.current); }
    bool boolean(bool flag) { return add(Value(flag), tracker_.current); }
    bool number_integer(std::int64_t number) { return add(Value::integer(number), number_end()); }
    bool number_unsigned(std::uint64_t number) { return add(Value::unsigned_integer(number), number_end()); }
    // Integers that fit neither 64-bit type also arrive here, already as doubles; the source
    // spelling is dropped.
    bool number_float(double number, const std::string&) { return add(Value(Float{number}), number_end()); }
    bool string(std::string& text) { return add(Value(std::move(text)), tracker_.current); }
    bool binary(nlohmann::json::binary_t&) { return fail_here("invalid type: byte array"); }
    bool start_object(std::size_t) { return open(Value(Object{})); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(Array{})); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        // The key waits in its object's own stack entry, so nested containers can open and close
        // before the member is added.
        open_.back().key = std::move(name);
        open_.back().key_position = tracker_.current;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& cause) {
        if (error_) return false;
        // With a complete root the value itself has parsed, so the parser is complaining about
        // what follows it.
        if (root_) {
            error_ = utils::fail(with_position("trailing characters", tracker_.current));
            return false;
        }
        // Keep the parser's description, not its own prefix and position.
        std::string what = cause.what();
        const std::size_t column = what.find("column ");
        const std::size_t colon = what.find(": ", column == std::string::npos ? 0 : column);
        if (colon != std::string::npos) what = what.substr(colon + 2);
        error_ = utils::fail(with_position(std::move(what), tracker_.current));
        return false;
    }

    utils::Result<Value> finish(bool parsed) {
        // The error is checked first because trailing characters leave a root in place as well.
        // Results are moved out, so this may be called once.
        if (error_) return *std::move(error_);
        if (!parsed || !root_) return utils::fail("EOF while parsing a value");
        return *std::move(root_);
    }

private:
    struct OpenValue {
        Value value;
        std::string key;
        Position key_position;
    };

    // The parser has read one character past a number unless the text ended.
    Position number_end() const {
        // In "[12]" the bracket at column 4 is already taken when 12 is reported, so the previous
        // position, column 3, is the number's end. In a text of just "12" the last character taken
        // is the digit itself, and the current position is right.
        return is_number_char(tracker_.last) ? tracker_.current : tracker_.previous;
    }

    bool fail_here(std::string message) {
        error_ = utils::fail(with_position(std::move(message), tracker_.current));
        return false;
    }

    bool open(Value container) {
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail_here("recursion limit exceeded");
        open_.push_back(OpenValue{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        // The container must leave the stack before add runs, so that add finds the parent on top,
        // or an empty stack for the root. Its position is that of the closing bracket.
        Value done = std::move(open_.back().value);
        open_.pop_back();
        return add(std::move(done), tracker_.current);
    }

    bool add(Value value, Position end) {
        value.position = end;
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (open_.back().value.is_array()) {
            open_.back().value.as_array().push_back(std::move(value));
        } else {
            OpenValue& object = open_.back();
            object.value.as_object().push_back(
                Member{std::move(object.key), std::move(value), object.key_position});
        }
        return true;
    }

    const Tracker& tracker_;
    std::vector<OpenValue> open_;
    std::optional<Value> root_;
    std::optional<utils::Error> error_;
};

template <class BasicJson>
utils::Result<Value> convert(const BasicJson& value, int depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return Value(nullptr);
        case Type::boolean:
            return Value(value.template get<bool>());
        case Type::number_integer:
            return Value::integer(value.template get<std::int64_t>());
        case Type::number_unsigned:
            return Value::unsigned_integer(value.template get<std::uint64_t>());
        case Type::number_float:
            return Value(Float{value.template get<double>()});
        case Type::string:
            return Value(value.template get<std::string>());
        case Type::array:
        case Type::object: {
            // The root has depth 0, so containers at depths 0 to 127 pass and one at 128 fails,
            // the same 128 levels the Builder allows. Scalars are not checked.
            if (depth >= kMaxDepth) return utils::fail("recursion limit exceeded");
            if (value.is_array()) {
                Array elements;
                for (const auto& element : value) {
                    auto converted = convert(element, depth + 1);
                    if (!converted) return std::move(converted).take_error();
                    elements.push_back(std::move(*converted));
                }
                return Value(std::move(elements));
            }
            Object members;
            // Member order follows the source type: nlohmann::json iterates in key order,
            // ordered_json in insertion order.
            for (const auto& [key, member] : value.items()) {
                auto converted = convert(member, depth + 1);
                if (!converted) return std::move(converted).take_error();
                members.push_back(Member{key, std::move(*converted), {}});
            }
            return Value(std::move(members));
        }
        case Type::binary:
            return utils::fail("invalid type: byte array");
        case Type::discarded:
            break;
    }
    return utils::fail("invalid type: discarded value");
}

}  // namespace

Value Value::integer(std::int64_t number) {
    // Keeps is_signed equivalent to "negative": 0 and 5 are stored as unsigned, so equal numbers
    // share one representation.
    if (number >= 0) return unsigned_integer(static_cast<std::uint64_t>(number));
    Value value;
    value.storage_.emplace<std::int64_t>(number);
    return value;
}

Value Value::unsigned_integer(std::uint64_t number) {
    Value value;
    value.storage_.emplace<std::uint64_t>(number);
    return value;
}

const Value* find_member(const Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const Value* found = nullptr;
    for (const Member& member : value.as_object()) {
        // There is no early exit: in {"a":1,"a":2} the later match replaces the first and 2 is
        // found. The pointer refers into the given tree and is valid no longer than that member.
        if (member.key == key) found = &member.value;
    }
    return found;
}

double Value::as_number() const {
    if (is_signed()) return static_cast<double>(as_signed());
    if (is_unsigned()) return static_cast<double>(as_unsigned());
    // A value that is not a number ends here too, and std::get throws. Integers above 2^53 may be
    // rounded by the conversions before this.
    return as_float().value;
}

utils::Result<Value> parse(std::string_view text) {
    // Must outlive the builder, which holds a reference to it, and the iterators, which hold its
    // address.
    Tracker tracker;
    Builder builder(tracker);
    const bool parsed = nlohmann::json::sax_parse(TrackingIterator(text.data(), &tracker),
                                                  TrackingIterator(text.data() + text.size(), &tracker),
                                                  &builder);
    return builder.finish(parsed);
}

utils::Result<Value> from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }

utils::Result<Value> from_nlohmann(const nlohmann::ordered_json& value) { return convert(value, 0); }

}  // namespace json
