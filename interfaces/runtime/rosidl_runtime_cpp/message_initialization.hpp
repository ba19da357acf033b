// How a generated message constructor fills its fields.
#pragma once

namespace rosidl_runtime_cpp
{

enum class MessageInitialization
{
  ALL,            // default values where the definition gives them, zero elsewhere
  SKIP,           // treated like ALL: fields are never left indeterminate here
  ZERO,           // zero everywhere, definition defaults ignored
  DEFAULTS_ONLY,  // default values where given, zero elsewhere
};

}  // namespace rosidl_runtime_cpp
