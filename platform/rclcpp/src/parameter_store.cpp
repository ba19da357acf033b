/*
 * Stores a node's parameters by name, each with a value and a descriptor, along with override
 * values used at declaration time and weakly held set-callbacks. Declaring and setting both follow
 * the same order: check the type and range, run the callbacks, then commit; a failure at any step
 * leaves the map unchanged. A recursive mutex serializes the public calls, and the in_callback_
 * flag checked by MutationGuard rejects declare, set, undeclare and callback changes made while
 * callbacks are running. Without that flag the same thread could re-enter, because the mutex is
 * recursive.
 */
#include "parameter_store.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "rclcpp/exceptions.hpp"

namespace rclcpp
{
namespace detail
{
namespace
{

bool doubles_equal(double x, double y, double ulp = 100.0)
{
  // Tolerance scales with the magnitude of the values. For 1.0 and 1.0 + 1e-14 the allowed gap is
  // about 2.2e-16 * 2 * 100, roughly 4.4e-14, so they compare equal.
  return std::abs(x - y) <= std::numeric_limits<double>::epsilon() * std::abs(x + y) * ulp;
}

std::string range_reason(const std::string & name, const char * range_type)
{
  return "Parameter {" + name + "} doesn't comply with " + range_type + " range.";
}

bool integer_in_range(int64_t v, const rcl_interfaces::msg::IntegerRange & range)
{
  // Endpoints are accepted before the step test. For from 0, to 10, step 3, the values 9 and 10
  // pass but 8 fails.
  if (v == range.from_value || v == range.to_value) {
    return true;
  }
  if (v < range.from_value || v > range.to_value) {
    return false;
  }
  // A step of 0 accepts any value inside the range.
  return range.step == 0 ||
         static_cast<uint64_t>(v - range.from_value) % range.step == 0;
}

bool double_in_range(double v, const rcl_interfaces::msg::FloatingPointRange & range)
{
  if (doubles_equal(v, range.from_value) || doubles_equal(v, range.to_value)) {
    return true;
  }
  if (v < range.from_value || v > range.to_value) {
    return false;
  }
  if (range.step == 0.0) {
    return true;
  }
  // The value is rounded to the nearest whole step and then compared with tolerance. For from 0.0,
  // step 0.1, v 0.3, the quotient is about 3, so 0.0 + 3 * 0.1 matches 0.3.
  const double steps = std::round((v - range.from_value) / range.step);
  return doubles_equal(v, range.from_value + steps * range.step);
}

}  // namespace

// Forbids changing parameters from inside a set-parameters callback.
class ParameterStore::MutationGuard
{
public:
  explicit MutationGuard(const ParameterStore & store)
  {
    // Callbacks run with the mutex held by their own thread, and the mutex is recursive, so this
    // flag is what turns re-entry into an exception.
    if (store.in_callback_) {
      throw exceptions::ParameterModifiedInCallbackException(
        "cannot set or declare a parameter, or change the callback from within set callback");
    }
  }
};

ParameterStore::ParameterStore(
  std::map<std::string, ParameterValue> overrides, bool allow_undeclared)
: allow_undeclared_(allow_undeclared), overrides_(std::move(overrides))
{}

ParameterStore::Result ParameterStore::check(
  const std::string & name, const Descriptor & descriptor, const ParameterValue & value) const
{
  Result result;
  result.successful = true;
  const auto declared_type = static_cast<ParameterType>(descriptor.type);
  // Dynamically typed parameters skip the type test entirely. A failed type test returns a reason
  // that begins "Wrong parameter type", which declare_locked uses to pick its exception.
  if (!descriptor.dynamic_typing && declared_type != value.get_type()) {
    std::ostringstream reason;
    reason << "Wrong parameter type, parameter {" << name << "} is of type {" <<
      to_string(declared_type) << "}, setting it to {" << to_string(value.get_type()) <<
      "} is not allowed.";
    result.successful = false;
    result.reason = reason.str();
    return result;
  }
  const std::string & range_name = descriptor.name.empty() ? name : descriptor.name;
  // Only the first range entry is used. It applies only to integer and integer-array values; any
  // other type passes.
  if (!descriptor.integer_range.empty()) {
    const auto & range = descriptor.integer_range.front();
    bool ok = true;
    if (value.get_type() == PARAMETER_INTEGER) {
      ok = integer_in_range(value.get<int64_t>(), range);
    } else if (value.get_type() == PARAMETER_INTEGER_ARRAY) {
      for (int64_t v : value.get<std::vector<int64_t>>()) {
        ok = ok && integer_in_range(v, range);
      }
    }
    if (!ok) {
      result.successful = false;
      result.reason = range_reason(range_name, "integer");
      return result;
    }
  }
  if (!descriptor.floating_point_range.empty()) {
    const auto & range = descriptor.floating_point_range.front();
    bool ok = true;
    if (value.get_type() == PARAMETER_DOUBLE) {
      ok = double_in_range(value.get<double>(), range);
    } else if (value.get_type() == PARAMETER_DOUBLE_ARRAY) {
      for (double v : value.get<std::vector<double>>()) {
        ok = ok && double_in_range(v, range);
      }
    }
    if (!ok) {
      result.successful = false;
      result.reason = range_reason(range_name, "floating point");
      return result;
    }
  }
  return result;
}

// Callbacks run in list order, and add_callback inserts at the front, so the newest runs first.
// Expired handles are removed as they are met. The loop stops at the first rejection and returns
// that result; with no callbacks the result is success.
ParameterStore::Result ParameterStore::run_callbacks(const std::vector<Parameter> & parameters)
{
  Result result;
  result.successful = true;
  in_callback_ = true;
  try {
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ) {
      auto handle = it->lock();
      if (!handle) {
        it = callbacks_.erase(it);
        continue;
      }
      result = handle->callback(parameters);
      if (!result.successful) {
        break;
      }
      ++it;
    }
  } catch (...) {
    // The flag is cleared before rethrowing, so an exception from a callback does not leave the
    // store locked against later changes.
    in_callback_ = false;
    throw;
  }
  in_callback_ = false;
  return result;
}

const ParameterValue & ParameterStore::declare(
  const std::string & name, const ParameterValue & default_value,
  const Descriptor & descriptor, bool ignore_override)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MutationGuard guard(*this);
  // PARAMETER_NOT_SET here tells declare_locked to take the static type from the default value.
  return declare_locked(name, PARAMETER_NOT_SET, default_value, descriptor, ignore_override);
}

const ParameterValue & ParameterStore::declare(
  const std::string & name, ParameterType type, const Descriptor & descriptor,
  bool ignore_override)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MutationGuard guard(*this);
  // A specific type must be a real type, and it cannot be combined with dynamic typing.
  if (type == PARAMETER_NOT_SET) {
    throw std::invalid_argument(
      "declare_parameter(): the provided parameter type cannot be rclcpp::PARAMETER_NOT_SET");
  }
  if (descriptor.dynamic_typing) {
    throw std::invalid_argument(
      "declare_parameter(): cannot declare parameter of specific type and pass descriptor"
      "with `dynamic_typing=true`");
  }
  return declare_locked(name, type, ParameterValue(), descriptor, ignore_override);
}

const ParameterValue & ParameterStore::declare_locked(
  const std::string & name, ParameterType type, const ParameterValue & default_value,
  Descriptor descriptor, bool ignore_override)
{
  if (name.empty()) {
    throw exceptions::InvalidParametersException("parameter name must not be empty");
  }
  // Declaring twice throws, even when the value and descriptor are the same.
  if (parameters_.count(name) != 0) {
    throw exceptions::ParameterAlreadyDeclaredException(
      "parameter '" + name + "' has already been declared");
  }
  // A static type comes from the explicit type or else from the default value; if both are unset,
  // the declaration fails.
  if (!descriptor.dynamic_typing) {
    if (type == PARAMETER_NOT_SET) {
      type = default_value.get_type();
    }
    if (type == PARAMETER_NOT_SET) {
      throw exceptions::InvalidParameterTypeException(
        name, "cannot declare a statically typed parameter with an uninitialized value");
    }
    descriptor.type = static_cast<uint8_t>(type);
  }
  descriptor.name = name;

  const ParameterValue * initial = &default_value;
  auto override_it = overrides_.find(name);
  // An override for this name replaces the default unless ignore_override is set.
  if (!ignore_override && override_it != overrides_.end()) {
    initial = &override_it->second;
  }

  Info info;
  info.descriptor = descriptor;
  // An uninitialized value is stored without checks or callbacks. For a static parameter, get then
  // throws ParameterUninitializedException until a value is set.
  if (initial->get_type() == PARAMETER_NOT_SET) {
    if (descriptor.dynamic_typing) {
      info.descriptor.type = PARAMETER_NOT_SET;
    }
    return parameters_.emplace(name, info).first->second.value;
  }

  Result result = check(name, descriptor, *initial);
  if (result.successful) {
    result = run_callbacks({Parameter(name, *initial)});
  }
  if (!result.successful) {
    static const std::string type_error = "Wrong parameter type";
    // The exception type is chosen by the reason text, so a callback reason that starts with
    // "Wrong parameter type" also produces InvalidParameterTypeException.
    if (result.reason.compare(0, type_error.size(), type_error) == 0) {
      throw exceptions::InvalidParameterTypeException(name, result.reason);
    }
    throw exceptions::InvalidParameterValueException(
      "parameter '" + name + "' could not be set: " + result.reason);
  }
  info.value = *initial;
  if (descriptor.dynamic_typing) {
    // A dynamic parameter's descriptor records the type of the value actually stored.
    info.descriptor.type = initial->get_type();
  }
  return parameters_.emplace(name, info).first->second.value;
}

void ParameterStore::undeclare(const std::string & name)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MutationGuard guard(*this);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw exceptions::ParameterNotDeclaredException(
      "cannot undeclare parameter '" + name + "' which has not yet been declared");
  }
  // Only dynamically typed parameters that are not read-only can be undeclared.
  if (it->second.descriptor.read_only) {
    throw exceptions::ParameterImmutableException(
      "cannot undeclare parameter '" + name + "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw exceptions::InvalidParameterTypeException(
      name, "cannot undeclare a statically typed parameter");
  }
  parameters_.erase(it);
}

bool ParameterStore::has(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return parameters_.count(name) != 0;
}

std::vector<ParameterStore::Result> ParameterStore::set(const std::vector<Parameter> & parameters)
{
  std::vector<Result> results;
  results.reserve(parameters.size());
  for (const auto & parameter : parameters) {
    // Each parameter is applied on its own, so earlier successes stay committed when a later one
    // fails, and a throw stops the remaining ones after earlier ones are applied.
    results.push_back(set_atomically({parameter}));
  }
  return results;
}

ParameterStore::Result ParameterStore::set_atomically(const std::vector<Parameter> & parameters)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MutationGuard guard(*this);
  Result result;
  result.successful = true;

  // Validate everything first, so that a failure changes nothing.
  std::map<std::string, Info> staged;
  for (const auto & parameter : parameters) {
    const std::string & name = parameter.get_name();
    // Validation throws for empty or undeclared names but returns a failed result for read-only,
    // type or range problems.
    if (name.empty()) {
      throw exceptions::InvalidParametersException("parameter name must not be empty");
    }
    auto it = parameters_.find(name);
    Info info;
    if (it == parameters_.end()) {
      // When undeclared parameters are allowed, an unknown name is staged as a new dynamically
      // typed parameter.
      if (!allow_undeclared_) {
        throw exceptions::ParameterNotDeclaredException(
          "parameter '" + name + "' cannot be set because it was not declared");
      }
      info.descriptor.name = name;
      info.descriptor.dynamic_typing = true;
    } else {
      // Each entry is checked against the stored info, not against earlier staged entries. If a
      // name appears twice, the later entry replaces the earlier one in staged.
      info = it->second;
      if (info.descriptor.read_only) {
        result.successful = false;
        result.reason = "parameter '" + name + "' cannot be set because it is read-only";
        return result;
      }
    }
    if (parameter.get_type() == PARAMETER_NOT_SET && !info.descriptor.dynamic_typing) {
      result.successful = false;
      result.reason = "cannot undeclare a statically typed parameter";
      return result;
    }
    if (parameter.get_type() != PARAMETER_NOT_SET) {
      result = check(name, info.descriptor, parameter.get_parameter_value());
      if (!result.successful) {
        return result;
      }
    }
    info.value = parameter.get_parameter_value();
    if (info.descriptor.dynamic_typing) {
      info.descriptor.type = parameter.get_type();
    }
    staged[name] = info;
  }
  // Callbacks get the full requested vector, duplicates included, before anything is committed, so
  // a rejection leaves the store unchanged.
  result = run_callbacks(parameters);
  if (!result.successful) {
    return result;
  }
  for (auto & entry : staged) {
    if (entry.second.value.get_type() == PARAMETER_NOT_SET) {
      parameters_.erase(entry.first);  // setting "not set" undeclares a dynamic parameter
    } else {
      parameters_[entry.first] = entry.second;
    }
  }
  return result;
}

Parameter ParameterStore::get(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it != parameters_.end()) {
    // An unset value is returned for a dynamic parameter but throws for a static one. An
    // undeclared name returns an unset Parameter only when undeclared parameters are allowed.
    if (it->second.value.get_type() != PARAMETER_NOT_SET || it->second.descriptor.dynamic_typing) {
      return Parameter(name, it->second.value);
    }
    throw exceptions::ParameterUninitializedException(name);
  }
  if (allow_undeclared_) {
    return Parameter(name);
  }
  throw exceptions::ParameterNotDeclaredException(name);
}

bool ParameterStore::get(const std::string & name, Parameter & parameter) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  // This overload never throws: both undeclared and unset parameters give false.
  if (it == parameters_.end() || it->second.value.get_type() == PARAMETER_NOT_SET) {
    return false;
  }
  parameter = Parameter(name, it->second.value);
  return true;
}

bool ParameterStore::get_by_prefix(
  const std::string & prefix, std::map<std::string, Parameter> & out) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Prefix "a" matches "a.b" under key "b" but not "a" itself. An empty prefix matches every
  // parameter under its full name. Entries are added to `out` without clearing it.
  const std::string with_dot = prefix.empty() ? prefix : prefix + ".";
  bool found = false;
  for (const auto & entry : parameters_) {
    if (entry.first.compare(0, with_dot.size(), with_dot) == 0 &&
      entry.first.size() > with_dot.size())
    {
      const std::string key = entry.first.substr(with_dot.size());
      out[key] = Parameter(entry.first, entry.second.value);
      found = true;
    }
  }
  return found;
}

ParameterStore::Descriptor ParameterStore::describe(const std::string & name) const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = parameters_.find(name);
  if (it != parameters_.end()) {
    return it->second.descriptor;
  }
  // For an undeclared name, when allowed, the default descriptor carries only the name.
  if (allow_undeclared_) {
    Descriptor descriptor;
    descriptor.name = name;
    return descriptor;
  }
  throw exceptions::ParameterNotDeclaredException(name);
}

std::vector<std::string> ParameterStore::names() const
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto & entry : parameters_) {
    out.push_back(entry.first);
  }
  return out;
}

ParameterStore::CallbackHandle::SharedPtr ParameterStore::add_callback(
  CallbackHandle::OnSetParametersCallbackType callback)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MutationGuard guard(*this);
  auto handle = std::make_shared<CallbackHandle>();
  handle->callback = std::move(callback);
  // Only a weak pointer is kept here, so a callback stays registered only while the caller holds
  // the returned handle.
  callbacks_.emplace_front(handle);
  return handle;
}

void ParameterStore::remove_callback(const CallbackHandle * handle)
{
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MutationGuard guard(*this);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    // Handles are matched by address. A handle that is not found throws runtime_error.
    if (it->lock().get() == handle) {
      callbacks_.erase(it);
      return;
    }
  }
  throw std::runtime_error("Callback doesn't exist");
}

}  // namespace detail
}  // namespace rclcpp
