#pragma once
// The camera extension's install state as the application model tracks it.
// Thread: plain values, any thread.

#include <string>
#include <variant>

namespace corvane {

struct ExtensionState {
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct NotInstalled {
        friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
    };
    struct Installing {
        friend bool operator==(const Installing&, const Installing&) = default;
    };
    struct AwaitingApproval {
        friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
    };
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    // In the order of the cases: failed, notInstalled, installing, awaitingApproval, ready.
    using Value = std::variant<Failed, NotInstalled, Installing, AwaitingApproval, Ready>;

    Value value = NotInstalled{};

    static ExtensionState failed(std::string message) { return {Failed{std::move(message)}}; }
    static ExtensionState notInstalled() { return {NotInstalled{}}; }
    static ExtensionState installing() { return {Installing{}}; }
    static ExtensionState awaitingApproval() { return {AwaitingApproval{}}; }
    static ExtensionState ready() { return {Ready{}}; }

    template <class Case>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<Case>(value);
    }
    [[nodiscard]] bool isFailed() const { return is<Failed>(); }
    [[nodiscard]] bool isReady() const { return is<Ready>(); }
    // The failure message, or empty.
    [[nodiscard]] std::string message() const {
        const auto* f = std::get_if<Failed>(&value);
        return f ? f->message : std::string();
    }
    // "failed(...)", "notInstalled", ... for logs and the headless status line.
    [[nodiscard]] std::string description() const;

    friend bool operator==(const ExtensionState&, const ExtensionState&) = default;
};

}  // namespace corvane
