// Named loggers with a hierarchy of levels ("parent.child").
#ifndef RCLCPP__LOGGER_HPP_
#define RCLCPP__LOGGER_HPP_

#include <memory>
#include <string>

namespace rclcpp
{

class Logger;

/// The logger of the given name; an empty name yields the root logger "".
Logger get_logger(const std::string & name);

class Logger
{
public:
  enum class Level
  {
    Unset = 0,
    Debug = 10,
    Info = 20,
    Warn = 30,
    Error = 40,
    Fatal = 50,
  };

  Logger(const Logger &) = default;
  Logger & operator=(const Logger &) = default;

  /// The logger's name, or nullptr for a logger that logs nothing.
  const char * get_name() const {return name_ ? name_->c_str() : nullptr;}

  /// The logger "<name>.<suffix>".
  Logger get_child(const std::string & suffix);

  /// Sets the level of this logger (Unset: inherit from the parent).
  void set_level(Level level);

  bool operator==(const Logger & other) const;
  bool operator!=(const Logger & other) const {return !(*this == other);}

private:
  friend Logger rclcpp::get_logger(const std::string & name);

  Logger() = default;
  explicit Logger(const std::string & name)
  : name_(std::make_shared<const std::string>(name)) {}

  std::shared_ptr<const std::string> name_;
};

}  // namespace rclcpp

#endif  // RCLCPP__LOGGER_HPP_
