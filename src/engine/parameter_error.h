// The one shape of every parameter error of the engine, for the checks of the request and of
// the design alike: std::invalid_argument with the message "<name> must be <requirement>, got
// <value>".
#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmorand {

// Shortest text that reads back as the same double ("22050", "1e+300", "nan", "inf").
inline std::string format_parameter_value(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

[[noreturn]] inline void throw_bad_parameter(const char* name, const char* requirement, double value) {
  throw std::invalid_argument(std::string(name) + " must be " + requirement + ", got " +
                              format_parameter_value(value));
}

[[noreturn]] inline void throw_bad_parameter(const char* name, const char* requirement, int64_t value) {
  throw std::invalid_argument(std::string(name) + " must be " + requirement + ", got " +
                              std::to_string(value));
}

}  // namespace velmorand
