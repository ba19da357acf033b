// Description of one field of a generated type, handed to the visitor of
// `TypeSupport<T>::for_each_field`.
#pragma once

#include <cstddef>

namespace velmarin_interfaces
{

struct FieldInfo
{
  const char * name;
  std::size_t string_bound;    // bound of a string<=N (or of its elements); 0: none
  std::size_t sequence_bound;  // bound of a T[<=N]; 0: none or not a bounded sequence
};

}  // namespace velmarin_interfaces

namespace velmarin_interfaces::cdr
{
using velmarin_interfaces::FieldInfo;
}  // namespace velmarin_interfaces::cdr
