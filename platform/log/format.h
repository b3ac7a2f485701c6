#pragma once
// os-log style format strings, checked at compile time against the argument types:
//   "%{public}s" text            "%{bool,public}d" / "%{bool}d" bool, rendered true/false
//   "%ld" "%d" "%lu" "%u" integer  "%f" floating point (six decimals)      "%%" a percent sign
// Outside text only ever travels as an argument: a format must be a string literal, since
// the check runs in a consteval constructor.

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::log {

enum class ArgKind { text, boolean, integer, floating };

namespace detail {

template <class T>
consteval ArgKind kindOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) {
        return ArgKind::boolean;
    } else if constexpr (std::integral<U>) {
        return ArgKind::integer;
    } else if constexpr (std::floating_point<U>) {
        return ArgKind::floating;
    } else {
        static_assert(std::is_convertible_v<const U&, std::string_view>,
                      "log arguments are text, bool, integers or floating point");
        return ArgKind::text;
    }
}

// Never defined as constexpr: calling it from the consteval check is a compile error that
// names the problem.
void formatStringMismatch(const char* why);

struct Directive {
    ArgKind kind;
    std::size_t length;  // characters of the directive, from '%' on
};

// Parses the directive at format[i] == '%'. kind is unused for "%%".
consteval Directive parseDirective(std::string_view f, std::size_t i, bool& literalPercent) {
    literalPercent = false;
    std::string_view rest = f.substr(i + 1);
    std::size_t used = 1;
    if (rest.starts_with("%")) {
        literalPercent = true;
        return {ArgKind::text, 2};
    }
    bool boolean = false;
    if (rest.starts_with("{")) {
        const std::size_t close = rest.find('}');
        if (close == std::string_view::npos) {
            formatStringMismatch("unterminated %{...} in log format");
        }
        const std::string_view attrs = rest.substr(1, close - 1);
        if (attrs == "bool,public" || attrs == "public,bool" || attrs == "bool") {
            boolean = true;
        } else if (attrs != "public" && attrs != "private") {
            formatStringMismatch("unknown %{...} attribute in log format");
        }
        rest = rest.substr(close + 1);
        used += close + 1;
    }
    if (rest.starts_with("ld") || rest.starts_with("lu")) {
        return {boolean ? ArgKind::boolean : ArgKind::integer, used + 2};
    }
    if (rest.starts_with("d") || rest.starts_with("u")) {
        return {boolean ? ArgKind::boolean : ArgKind::integer, used + 1};
    }
    if (rest.starts_with("s") && !boolean) {
        return {ArgKind::text, used + 1};
    }
    if (rest.starts_with("f") && !boolean) {
        return {ArgKind::floating, used + 1};
    }
    formatStringMismatch("unsupported directive in log format");
    return {ArgKind::text, 0};
}

}  // namespace detail

template <class... Args>
class FormatString {
public:
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& s) : text_(s) {  // NOLINT: implicit by design
        constexpr ArgKind kinds[] = {detail::kindOf<Args>()..., ArgKind::text};
        std::size_t arg = 0;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] != '%') {
                continue;
            }
            bool literal = false;
            const detail::Directive d = detail::parseDirective(text_, i, literal);
            i += d.length - 1;
            if (literal) {
                continue;
            }
            if (arg >= sizeof...(Args)) {
                detail::formatStringMismatch("log format has more directives than arguments");
            }
            const ArgKind given = kinds[arg];
            const bool fits = given == d.kind || (d.kind == ArgKind::integer && given == ArgKind::boolean);
            if (!fits) {
                detail::formatStringMismatch("log argument type does not match its directive");
            }
            ++arg;
        }
        if (arg != sizeof...(Args)) {
            detail::formatStringMismatch("log format has fewer directives than arguments");
        }
    }
    [[nodiscard]] constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// One argument, erased to what the renderer needs.
struct Arg {
    ArgKind kind;
    std::string_view text;
    bool boolean = false;
    long long integer = 0;
    unsigned long long unsignedInteger = 0;
    bool isUnsigned = false;
    double floating = 0;
};

template <class T>
Arg makeArg(const T& v) {
    constexpr ArgKind k = detail::kindOf<T>();
    Arg a{k, {}};
    if constexpr (k == ArgKind::boolean) {
        a.boolean = v;
    } else if constexpr (k == ArgKind::integer) {
        if constexpr (std::is_unsigned_v<T>) {
            a.isUnsigned = true;
            a.unsignedInteger = v;
        } else {
            a.integer = v;
        }
    } else if constexpr (k == ArgKind::floating) {
        a.floating = static_cast<double>(v);
    } else {
        a.text = std::string_view(v);
    }
    return a;
}

// Renders a checked format with its arguments.
std::string render(std::string_view format, const Arg* args, std::size_t count);

template <class... Args>
std::string format(FormatString<std::type_identity_t<Args>...> f, const Args&... args) {
    const Arg erased[] = {makeArg(args)..., Arg{ArgKind::text, {}}};
    return render(f.text(), erased, sizeof...(Args));
}

}  // namespace corvane::log
