// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// Why something expected did not work out, in words the user can read.
struct Failure {
    QString reason;
};

inline Failure Fail(QString reason) { return Failure{std::move(reason)}; }

// An error that carries a reason the user can read, whatever else it holds.
template <typename E>
concept HasReason = requires(const E& error) {
    { error.reason } -> std::convertible_to<const QString&>;
};

// A value, or the error that stopped it: the one form for outcomes that are
// part of normal work (a missing file, a tool that reported an error). E is
// a typed error where a caller branches on its kind.
template <typename T, typename E = Failure>
class [[nodiscard]] Expected {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "a value and its error must differ");

  public:
    Expected(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    // Anything T is made from, such as one alternative of a variant.
    template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_constructible_v<E, U&&> &&
             !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected>) Expected(U&& value)
        : m_state(std::in_place_index<0>, std::forward<U>(value)) {}
    Expected(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool HasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return HasValue(); }

    T& operator*() { return std::get<0>(m_state); }
    const T& operator*() const { return std::get<0>(m_state); }
    T* operator->() { return &std::get<0>(m_state); }
    const T* operator->() const { return &std::get<0>(m_state); }
    T ValueOr(T fallback) const { return HasValue() ? **this : std::move(fallback); }

    // The error; only when there is no value.
    const E& Error() const { return std::get<1>(m_state); }
    // Empty when there is a value, as an Outcome's is, so that a check may
    // show it whatever the result.
    QString Reason() const requires HasReason<E> { return HasValue() ? QString() : Error().reason; }

  private:
    std::variant<T, E> m_state;
};

// Success, or the error that stopped it.
template <typename E>
class [[nodiscard]] Expected<void, E> {
  public:
    Expected() = default;
    Expected(E error) : m_error(std::move(error)) {}

    bool HasValue() const { return !m_error; }
    explicit operator bool() const { return HasValue(); }

    // The error; only when it failed.
    const E& Error() const { return *m_error; }
    // Empty after a success, so a report can quote it either way.
    QString Reason() const requires HasReason<E> { return m_error ? m_error->reason : QString(); }

  private:
    std::optional<E> m_error;
};

using Outcome = Expected<void>;
