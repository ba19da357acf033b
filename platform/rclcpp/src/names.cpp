/*
 * Validates node names and namespaces, and turns topic or service names into absolute names. Every
 * failure throws an rclcpp exception that carries the offending string, a message and the index of
 * the first bad character. check_absolute_name is the shared token checker. normalize_namespace
 * and expand_topic_or_service_name first build an absolute string and then run it through that
 * checker, while validate_node_name checks a single token on its own. join_fully_qualified builds
 * the "/ns/name" form that name expansion depends on.
 */
#include "names.hpp"

#include <cctype>
#include <string>

#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"

namespace rclcpp
{
namespace detail
{
namespace
{

bool is_name_char(char c)
{
  // The cast to unsigned char is needed because passing a negative char to isalnum is undefined
  // behaviour, and bytes above 0x7F are negative where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Checks "/a/b_c": tokens of alphanumerics and '_' not starting with a digit,
// no empty token, no trailing '/' except for the root. Returns the index of
// the first offending character and a message, or npos.
size_t check_absolute_name(const std::string & name, const char *& error)
{
  if (name.empty()) {
    error = "must not be empty";
    return 0;
  }
  if (name.front() != '/') {
    error = "must be absolute, it must lead with a '/'";
    return 0;
  }
  // Requiring size > 1 lets the root "/" through, while "/a/" fails with index 2, the trailing
  // slash.
  if (name.size() > 1 && name.back() == '/') {
    error = "must not end with a '/', unless only a '/'";
    return name.size() - 1;
  }
  // Index 0 is already known to be '/', so the loop starts at 1 and name[i - 1] is always in
  // bounds.
  for (size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '/') {
      if (name[i - 1] == '/') {
        error = "must not contain repeated '/'";
        return i;
      }
      continue;
    }
    if (!is_name_char(c)) {
      error = "must not contain characters other than alphanumerics, '_', or '/'";
      return i;
    }
    // Only the character right after a '/' is tested, so "/a1" passes but "/1a" fails at index 1.
    if (name[i - 1] == '/' && std::isdigit(static_cast<unsigned char>(c))) {
      error = "must not have a token that starts with a number";
      return i;
    }
  }
  return std::string::npos;
}

}  // namespace

void validate_node_name(const std::string & name)
{
  // The empty check must come first because the digit check below reads name.front().
  if (name.empty()) {
    throw exceptions::InvalidNodeNameError(name.c_str(), "node name must not be empty", 0);
  }
  // Characters are checked before the leading digit, so "1-a" is reported at the '-' (index 1)
  // rather than at the digit.
  for (size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i])) {
      throw exceptions::InvalidNodeNameError(
        name.c_str(), "node name must not contain characters other than alphanumerics or '_'",
        i);
    }
  }
  if (std::isdigit(static_cast<unsigned char>(name.front()))) {
    throw exceptions::InvalidNodeNameError(
      name.c_str(), "node name must not start with a number", 0);
  }
  // The length check runs last, and its index is the first character past the limit: a
  // 256-character name fails with index 255.
  if (name.size() > 255) {
    throw exceptions::InvalidNodeNameError(
      name.c_str(), "node name should not exceed 255 characters", 255);
  }
}

std::string normalize_namespace(const std::string & namespace_)
{
  std::string ns = namespace_;
  // The namespace is made absolute before it is validated, so error indices refer to the
  // normalized string: "a//b" becomes "/a//b" and fails at index 3.
  if (ns.empty()) {
    ns = "/";
  } else if (ns.front() != '/') {
    ns = "/" + ns;
  }
  const char * error = nullptr;
  const size_t index = check_absolute_name(ns, error);
  if (index != std::string::npos) {
    const std::string message = std::string("namespace ") + error;
    throw exceptions::InvalidNamespaceError(ns.c_str(), message.c_str(), index);
  }
  return ns;
}

std::string join_fully_qualified(const std::string & namespace_, const std::string & name)
{
  // The root namespace is special-cased so that "/" and "x" join to "/x" and not "//x".
  return namespace_ == "/" ? "/" + name : namespace_ + "/" + name;
}

}  // namespace detail

std::string expand_topic_or_service_name(
  const std::string & name, const std::string & node_name, const std::string & namespace_,
  bool is_service)
{
  const char * kind = is_service ? "service name" : "topic name";
  // fail always throws; is_service picks the exception type and the "service name" or "topic name"
  // prefix of the message.
  auto fail = [&](const std::string & shown, const std::string & error, size_t index) {
      const std::string message = std::string(kind) + " " + error;
      if (is_service) {
        throw exceptions::InvalidServiceNameError(shown.c_str(), message.c_str(), index);
      }
      throw exceptions::InvalidTopicNameError(shown.c_str(), message.c_str(), index);
    };
  if (name.empty()) {
    fail(name, "must not be empty", 0);
  }
  std::string expanded;
  // With namespace "/ns" and node "n", "/x" stays "/x", "~/x" becomes "/ns/n/x", "~" becomes
  // "/ns/n", and "x" becomes "/ns/x".
  if (name.front() == '/') {
    expanded = name;
  } else if (name.front() == '~') {
    // "~x" is rejected at index 1, because '~' may only be followed by '/' or end the name.
    if (name.size() > 1 && name[1] != '/') {
      fail(name, "must not have '~' except as the first character followed by '/'", 1);
    }
    expanded = detail::join_fully_qualified(namespace_, node_name) + name.substr(1);
  } else {
    expanded = detail::join_fully_qualified(namespace_, name);
  }
  // A name of "/" expands to "/" unchanged, and that is rejected here even though
  // check_absolute_name would accept the root.
  if (expanded == "/") {
    fail(name, "must not be only a '/'", 0);
  }
  const char * error = nullptr;
  const size_t index = detail::check_absolute_name(expanded, error);
  if (index != std::string::npos) {
    // From this point the reported string and index refer to the expanded name, not to the name
    // the caller passed.
    fail(expanded, error, index);
  }
  // The middleware takes 255 characters, 8 of which are kept for its
  // prefixes; topics and services are held to the same length.
  constexpr size_t kMaxFullNameLength = 255 - 8;
  // The limit works out to 247 characters, so a 248-character expanded name fails with index 246.
  if (expanded.size() > kMaxFullNameLength) {
    const std::string message =
      "topic length should not exceed " + std::to_string(kMaxFullNameLength);
    if (is_service) {
      throw exceptions::InvalidServiceNameError(
        expanded.c_str(), message.c_str(), kMaxFullNameLength - 1);
    }
    throw exceptions::InvalidTopicNameError(
      expanded.c_str(), message.c_str(), kMaxFullNameLength - 1);
  }
  return expanded;
}

}  // namespace rclcpp
