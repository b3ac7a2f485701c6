#pragma once
// os-log style format strings, checked at compile time against the argument types:
//   "%{public}s" text            "%{bool,public}d" / "%{bool}d" bool (or integer), true/false
//   "%ld" "%d" "%lu" "%u" integer  "%f" floating point (six decimals)      "%%" a percent sign
//   "%{private}..." renders as <private>.
// Outside text only ever travels as an argument: a format must be a constant expression,
// since the check runs in a consteval constructor, and an argument is copied as it is.
// Thread: any thread (pure functions).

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

enum class Conversion { percent, text, integer, boolean, floating };

struct Directive {
    Conversion conversion = Conversion::percent;
    bool isPrivate = false;
    std::size_t length = 0;       // characters of the directive, from '%' on
    const char* error = nullptr;  // set when the directive is not one we support
};

// Parses the directive at f[i] == '%'. Shared by the compile-time check and the renderer,
// so that both read a format the same way.
constexpr Directive parseDirective(std::string_view f, std::size_t i) {
    Directive d;
    std::string_view rest = f.substr(i + 1);
    std::size_t used = 1;
    if (rest.starts_with("%")) {
        d.length = 2;
        return d;
    }
    bool boolean = false;
    if (rest.starts_with("{")) {
        const std::size_t close = rest.find('}');
        if (close == std::string_view::npos) {
            d.error = "unterminated %{...} in log format";
            return d;
        }
        const std::string_view attrs = rest.substr(1, close - 1);
        if (attrs == "bool,public" || attrs == "public,bool" || attrs == "bool") {
            boolean = true;
        } else if (attrs == "bool,private" || attrs == "private,bool") {
            boolean = true;
            d.isPrivate = true;
        } else if (attrs == "private") {
            d.isPrivate = true;
        } else if (attrs != "public") {
            d.error = "unknown %{...} attribute in log format";
            return d;
        }
        rest = rest.substr(close + 1);
        used += close + 1;
    }
    const auto integer = boolean ? Conversion::boolean : Conversion::integer;
    if (rest.starts_with("ld") || rest.starts_with("lu")) {
        d.conversion = integer;
        d.length = used + 2;
    } else if (rest.starts_with("d") || rest.starts_with("u")) {
        d.conversion = integer;
        d.length = used + 1;
    } else if (rest.starts_with("s") && !boolean) {
        d.conversion = Conversion::text;
        d.length = used + 1;
    } else if (rest.starts_with("f") && !boolean) {
        d.conversion = Conversion::floating;
        d.length = used + 1;
    } else {
        d.error = "unsupported directive in log format";
    }
    return d;
}

constexpr bool accepts(Conversion c, ArgKind given) {
    switch (c) {
        case Conversion::text:
            return given == ArgKind::text;
        case Conversion::integer:
        case Conversion::boolean:
            return given == ArgKind::integer || given == ArgKind::boolean;
        case Conversion::floating:
            return given == ArgKind::floating;
        case Conversion::percent:
            return false;
    }
    return false;
}

// Why `f` does not fit arguments of `kinds`, or null when it does.
constexpr const char* checkFormat(std::string_view f, const ArgKind* kinds, std::size_t count) {
    std::size_t arg = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            continue;
        }
        const Directive d = parseDirective(f, i);
        if (d.error != nullptr) {
            return d.error;
        }
        i += d.length - 1;
        if (d.conversion == Conversion::percent) {
            continue;
        }
        if (arg >= count) {
            return "log format has more directives than arguments";
        }
        if (!accepts(d.conversion, kinds[arg])) {
            return "log argument type does not match its directive";
        }
        ++arg;
    }
    return arg == count ? nullptr : "log format has fewer directives than arguments";
}

}  // namespace detail

// True when `f` is a format that FormatString<Args...> accepts; lets a static_assert state
// what the compile-time check refuses.
template <class... Args>
constexpr bool formatAccepts(std::string_view f) {
    constexpr ArgKind kinds[] = {detail::kindOf<Args>()..., ArgKind::text};
    return detail::checkFormat(f, kinds, sizeof...(Args)) == nullptr;
}

template <class... Args>
class FormatString {
  public:
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& s) : text_(s) {  // NOLINT: implicit by design
        constexpr ArgKind kinds[] = {detail::kindOf<Args>()..., ArgKind::text};
        if (const char* why = detail::checkFormat(text_, kinds, sizeof...(Args))) {
            detail::formatStringMismatch(why);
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
    } else if constexpr (std::is_pointer_v<T>) {
        // A null C string is shown, not dereferenced.
        a.text = v != nullptr ? std::string_view(v) : std::string_view("(null)");
    } else {
        a.text = std::string_view(v);
    }
    return a;
}

// Renders a checked format with its arguments. Missing arguments render as nothing.
std::string render(std::string_view format, const Arg* args, std::size_t count);

template <class... Args>
std::string format(FormatString<std::type_identity_t<Args>...> f, const Args&... args) {
    const Arg erased[] = {makeArg(args)..., Arg{ArgKind::text, {}}};
    return render(f.text(), erased, sizeof...(Args));
}

}  // namespace corvane::log
