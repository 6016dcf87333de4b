// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <utility>
#include <variant>

// Why something expected did not work out, in words the user can read.
struct Failure {
    QString reason;
};

inline Failure Fail(QString reason) { return Failure{std::move(reason)}; }

// A value, or the reason there is none: the one form for outcomes that are
// part of normal work (a missing file, a tool that reported an error).
template <typename T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : m_state(std::move(value)) {}
    Expected(Failure failure) : m_state(std::move(failure)) {}

    bool HasValue() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return HasValue(); }

    T& operator*() { return std::get<T>(m_state); }
    const T& operator*() const { return std::get<T>(m_state); }
    T* operator->() { return &std::get<T>(m_state); }
    const T* operator->() const { return &std::get<T>(m_state); }
    T ValueOr(T fallback) const { return HasValue() ? **this : std::move(fallback); }

    // The reason; only when there is no value.
    const QString& Reason() const { return std::get<Failure>(m_state).reason; }

  private:
    std::variant<T, Failure> m_state;
};

// Success, or the reason it failed.
template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    Expected(Failure failure) : m_failed(true), m_reason(std::move(failure.reason)) {}

    bool HasValue() const { return !m_failed; }
    explicit operator bool() const { return HasValue(); }
    const QString& Reason() const { return m_reason; }

  private:
    bool m_failed = false;
    QString m_reason;
};

using Outcome = Expected<void>;
