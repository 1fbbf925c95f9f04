#pragma once
// A value or the one sentence the user will read when something failed.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qf {

template <class T>
using Result = std::expected<T, std::string>;

// Result<void> spelt for readability at call sites.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qf

// Unwraps a Result or returns its error from the enclosing function.
#define QF_TRY(var, expr)                                   \
  auto var##_result_ = (expr);                              \
  if (!var##_result_) return qf::fail(std::move(var##_result_.error())); \
  auto var = std::move(*var##_result_)

#define QF_CHECK(expr)                                      \
  do {                                                      \
    auto qf_check_result_ = (expr);                         \
    if (!qf_check_result_) return qf::fail(std::move(qf_check_result_.error())); \
  } while (0)
